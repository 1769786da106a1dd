#pragma once
// One bridge request as it arrives from a page or a headless client:
// {"id": <integer or string>, "cmd": "<name>", "args": {...}}.

#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace shell {

struct Request {
  base::json id;
  std::string cmd;
  base::json args;  // always an object
};

struct Refusal {
  base::json id;  // null when the request's id could not be read
  std::string why;
};

// Requests nested deeper than this are refused before parsing.
inline constexpr int kMaxRequestDepth = 128;

base::Result<Request, Refusal> parse_request(const std::string& text);

// The answer line for a refusal: {"id":…,"ok":false,"error":"invalid request: …"}.
base::json refusal_answer(const Refusal& refusal);

}  // namespace shell
