/*
 * Checks a line in steps, from nesting through JSON syntax to the fields, and returns a Request or
 * the first Refusal met. Nesting is measured on the raw text, so the parser never sees input
 * beyond the limit. Refusals carry a null id until the id has been accepted, and the real one
 * after that, so the client can match the answer to its call.
 */
#include "shell/bridge/request.hpp"

#include "shell/bridge/dispatcher.hpp"

namespace shell {

using base::json;

namespace {

// Depth of bracket nesting outside strings; stops counting past the limit.
int nesting_depth(const std::string& s, int limit) {
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      // The character after a backslash is skipped, so the quote in "a\"[" does not end the string
      // and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) max_depth = depth;
      if (max_depth > limit) return max_depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max_depth;
}

}  // namespace

base::Result<Request, Refusal> parse_request(const std::string& line) {
  if (nesting_depth(line, kMaxRequestDepth) > kMaxRequestDepth) {
    return base::fail(
        Refusal{nullptr, "nesting deeper than " + std::to_string(kMaxRequestDepth) + " levels"});
  }
  std::string parse_error;
  auto req = base::parse(line, &parse_error);
  if (!req) return base::fail(Refusal{nullptr, parse_error});
  if (!req->is_object())
    return base::fail(Refusal{nullptr, "expected an object with id, cmd and args"});
  // A missing id becomes null and fails the same type check as a wrong one, such as 1.5.
  json id = req->contains("id") ? (*req)["id"] : json(nullptr);
  if (!(id.is_number_integer() || id.is_number_unsigned() || id.is_string())) {
    return base::fail(Refusal{nullptr, "`id` must be an integer or a string"});
  }
  auto cmd = req->find("cmd");
  if (cmd == req->end() || !cmd->is_string())
    return base::fail(Refusal{id, "`cmd` must be a string"});
  // Missing or null args become an empty object, which keeps Request::args an object for its
  // users.
  json args = json::object();
  if (auto a = req->find("args"); a != req->end() && !a->is_null()) {
    if (!a->is_object()) return base::fail(Refusal{id, "`args` must be an object"});
    args = *a;
  }
  return Request{std::move(id), cmd->get<std::string>(), std::move(args)};
}

json refusal_answer(const Refusal& r) {
  return json{{"id", r.id},
              {"ok", false},
              {"error", wire_error("invalid_request", "invalid request: " + r.why)}};
}

}  // namespace shell
