#pragma once
// The one conversion of a SQLite failure into the outbox's error, for every
// outbox function that runs SQL.

#include "base/result.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace outbox {

inline BdaOutboxError sql_error(const sql::Error& e) {
  return BdaOutboxError::sql(e.message);
}

// base::fail(sql_error(e)): returned where a Result of any value is expected.
inline base::Unexpected<BdaOutboxError> sql_fail(const sql::Error& e) {
  return base::fail(sql_error(e));
}

}  // namespace outbox
