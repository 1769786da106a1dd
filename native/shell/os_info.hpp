#pragma once
// What the web client may learn about the operating system.

#include "base/json.hpp"

namespace shell {

// {"platform":"linux","family":"unix","type":"Linux","arch":"x86_64",
//  "version":"12","kernel":"6.1.0-…","hostname":"…","locale":"en-GB"}
// Fields that cannot be determined are null.
base::json os_info();

}  // namespace shell
