#pragma once
// The error value of the keychain, chat, model and health commands, sent to
// the web client as an object tagged by "kind", with a readable "message"
// and, when trying again may help, "retryable": true (with "retry_after",
// in seconds, when the server said how long to wait).

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace common {

struct AppError {
  enum class Kind { Keychain, Network, Api, Validation };

  Kind kind = Kind::Validation;
  std::string message;
  // Only for Kind::Api.
  long status = 0;
  std::string code;
  std::optional<std::string> request_id;
  // Seconds the server asked to wait before trying again (Kind::Api).
  std::optional<int64_t> retry_after;

  static AppError keychain(std::string m) { return {Kind::Keychain, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static AppError api(long status, std::string code, std::string message,
                      std::optional<std::string> request_id) {
    return {Kind::Api, std::move(message), status, std::move(code), std::move(request_id)};
  }

  // Members in their fixed order: kind, then the kind's fields.
  base::json to_json() const {
    base::json j;
    switch (kind) {
      case Kind::Keychain:
        j["kind"] = "keychain";
        break;
      case Kind::Network:
        j["kind"] = "network";
        break;
      case Kind::Validation:
        j["kind"] = "validation";
        break;
      case Kind::Api:
        j["kind"] = "api";
        j["status"] = status;
        j["code"] = code;
        j["message"] = message;
        j["request_id"] = request_id ? base::json(*request_id) : base::json(nullptr);
        if (retryable()) {
          j["retryable"] = true;
          if (retry_after) j["retry_after"] = *retry_after;
        }
        return j;
    }
    j["message"] = message;
    if (retryable()) j["retryable"] = true;
    return j;
  }

  // The one retry decision: a network failure, a timeout (408), "too
  // early" (425), rate limiting (429) and server errors may succeed later;
  // the gateway's refusals (blocked content, a missing key, a spent quota)
  // will not, whatever their status.
  bool retryable() const {
    if (kind == Kind::Network) return true;
    if (kind != Kind::Api) return false;
    if (code == "CONTENT_BLOCKED" || code == "MISSING_API_KEY" || code == "RATE_LIMIT_EXCEEDED")
      return false;
    return status == 408 || status == 425 || status == 429 || status >= 500;
  }
};

}  // namespace common
