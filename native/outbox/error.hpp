#pragma once
// Every outbox failure is one BdaOutboxError: a kind with its fields, a
// one-line text (logs, the disabled reason) and a JSON form (what the web
// client receives when an outbox command fails).

#include <cstdint>
#include <string>
#include <variant>

#include "base/json.hpp"

namespace outbox {

struct BdaOutboxError {
  enum class Kind {
    KeyringUnavailable,
    KeyringBackend,
    Io,
    Sql,
    Pool,
    Migration,
    QuarantineFailed,
    Join,
    AccountMismatch,
    NoSessionContext,
    InvalidArgument,
    PayloadTooLarge,
    NotCancellable,
    NotRetryable,
    Disabled,
    NotFound,
    Backpressure,
  };

  Kind kind = Kind::Io;
  // One-string kinds keep their text in `a`. Named fields:
  //   KeyringUnavailable: a=entry, b=reason
  //   Migration: number=target, b=reason
  //   QuarantineFailed: a=original path, b=open_reason, c=move_reason
  //   AccountMismatch: a=presented, b=expected
  //   PayloadTooLarge: number=actual
  //   NotCancellable, NotRetryable: a=id, b=state
  //   Backpressure: a=channel, b=account_id, number=pending
  std::string a, b, c;
  int64_t number = 0;

  static BdaOutboxError keyring_unavailable(std::string entry, std::string reason);
  static BdaOutboxError keyring_backend(std::string m) {
    return one(Kind::KeyringBackend, std::move(m));
  }
  static BdaOutboxError io(std::string m) { return one(Kind::Io, std::move(m)); }
  static BdaOutboxError sql(std::string m) { return one(Kind::Sql, std::move(m)); }
  static BdaOutboxError pool(std::string m) { return one(Kind::Pool, std::move(m)); }
  static BdaOutboxError migration(int32_t target, std::string reason);
  static BdaOutboxError quarantine_failed(std::string original, std::string open_reason,
                                          std::string move_reason);
  static BdaOutboxError join(std::string m) { return one(Kind::Join, std::move(m)); }
  static BdaOutboxError account_mismatch(std::string presented, std::string expected);
  static BdaOutboxError no_session_context() { return one(Kind::NoSessionContext, ""); }
  static BdaOutboxError invalid_argument(std::string m) {
    return one(Kind::InvalidArgument, std::move(m));
  }
  static BdaOutboxError payload_too_large(int64_t actual);
  static BdaOutboxError not_cancellable(std::string id, std::string state);
  static BdaOutboxError not_retryable(std::string id, std::string state);
  static BdaOutboxError disabled(std::string reason) {
    return one(Kind::Disabled, std::move(reason));
  }
  static BdaOutboxError not_found(std::string id) { return one(Kind::NotFound, std::move(id)); }
  static BdaOutboxError backpressure(std::string channel, std::string account_id, int64_t pending);

  std::string text() const;
  // What a person reads when the command fails: a sentence without row ids.
  std::string message() const;
  // Whether the same call may succeed later without anything else changing.
  bool retryable() const;
  // Adjacently tagged: {"kind": …, "detail": …} (NoSessionContext has no
  // detail), with the wire error's "message" and, when true, "retryable".
  base::json to_json() const;
  static const char* kind_name(Kind k);

  bool operator==(const BdaOutboxError&) const = default;

 private:
  static BdaOutboxError one(Kind k, std::string a) {
    BdaOutboxError e;
    e.kind = k;
    e.a = std::move(a);
    return e;
  }
};

}  // namespace outbox
