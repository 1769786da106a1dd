/*
 * Builds outbox errors and turns them into three outputs: a technical line for logs, a sentence
 * for a person, and the JSON the web client receives. The factories put their arguments into the
 * shared slots a, b, c and number, and the switches below read those slots back by kind, so a
 * factory and its cases in text(), message() and to_json() must agree on which slot holds what.
 * to_json() draws on kind_name(), message() and retryable(), while message() falls back on text()
 * for storage failures.
 */
#include "outbox/error.hpp"

namespace outbox {

using K = BdaOutboxError::Kind;

BdaOutboxError BdaOutboxError::keyring_unavailable(std::string entry, std::string reason) {
  BdaOutboxError e = one(K::KeyringUnavailable, std::move(entry));
  e.b = std::move(reason);
  return e;
}
// The version goes into number and the reason into b, while a stays empty, so a reader of this
// kind must not look in a for the cause.
BdaOutboxError BdaOutboxError::migration(int32_t target, std::string reason) {
  BdaOutboxError e = one(K::Migration, "");
  e.number = target;
  e.b = std::move(reason);
  return e;
}
// All three arguments are strings, so swapping two still compiles and only shows up as a wrong
// report: a is the path, b why opening failed, c why the move failed.
BdaOutboxError BdaOutboxError::quarantine_failed(std::string original, std::string open_reason,
                                                 std::string move_reason) {
  BdaOutboxError e = one(K::QuarantineFailed, std::move(original));
  e.b = std::move(open_reason);
  e.c = std::move(move_reason);
  return e;
}
BdaOutboxError BdaOutboxError::account_mismatch(std::string presented, std::string expected) {
  BdaOutboxError e = one(K::AccountMismatch, std::move(presented));
  e.b = std::move(expected);
  return e;
}
// Only the size is kept; the limit itself is not a field, so the texts spell it out.
BdaOutboxError BdaOutboxError::payload_too_large(int64_t actual) {
  BdaOutboxError e = one(K::PayloadTooLarge, "");
  e.number = actual;
  return e;
}
BdaOutboxError BdaOutboxError::not_cancellable(std::string id, std::string state) {
  BdaOutboxError e = one(K::NotCancellable, std::move(id));
  e.b = std::move(state);
  return e;
}
BdaOutboxError BdaOutboxError::not_retryable(std::string id, std::string state) {
  BdaOutboxError e = one(K::NotRetryable, std::move(id));
  e.b = std::move(state);
  return e;
}
// The account goes into b, and the count of rows already waiting into number.
BdaOutboxError BdaOutboxError::backpressure(std::string channel, std::string account_id,
                                            int64_t pending) {
  BdaOutboxError e = one(K::Backpressure, std::move(channel));
  e.b = std::move(account_id);
  e.number = pending;
  return e;
}

// These strings are the "kind" values in the JSON, so renaming one changes what the web client
// sees. The switch has no default, which lets a compiler warn when a new kind is left out.
const char* BdaOutboxError::kind_name(Kind k) {
  switch (k) {
    case K::KeyringUnavailable:
      return "KeyringUnavailable";
    case K::KeyringBackend:
      return "KeyringBackend";
    case K::Io:
      return "Io";
    case K::Sql:
      return "Sql";
    case K::Pool:
      return "Pool";
    case K::Migration:
      return "Migration";
    case K::QuarantineFailed:
      return "QuarantineFailed";
    case K::Join:
      return "Join";
    case K::AccountMismatch:
      return "AccountMismatch";
    case K::NoSessionContext:
      return "NoSessionContext";
    case K::InvalidArgument:
      return "InvalidArgument";
    case K::PayloadTooLarge:
      return "PayloadTooLarge";
    case K::NotCancellable:
      return "NotCancellable";
    case K::NotRetryable:
      return "NotRetryable";
    case K::Disabled:
      return "Disabled";
    case K::NotFound:
      return "NotFound";
    case K::Backpressure:
      return "Backpressure";
  }
  // Reached only by a value outside the enum; it gets the same name as the default kind.
  return "Io";
}

// The technical form, which keeps ids, paths and raw reasons. For example, backpressure("im",
// "u1", 500) reads "outbox back-pressure: 500 rows already pending for (im, u1)".
std::string BdaOutboxError::text() const {
  switch (kind) {
    case K::KeyringUnavailable:
      return "keyring entry " + a + " is unavailable: " + b;
    case K::KeyringBackend:
      return "keyring backend error: " + a;
    case K::Io:
      return "outbox storage I/O error: " + a;
    case K::Sql:
      return "outbox SQLite error: " + a;
    case K::Pool:
      return "outbox connection pool error: " + a;
    case K::Migration:
      return "outbox migration error (target version " + std::to_string(number) + "): " + b;
    case K::QuarantineFailed:
      // The path is written as a quoted, escaped string.
      return "outbox quarantine failed for " + base::dump(base::json(a)) + ": open " + b +
             ", move " + c;
    case K::Join:
      return "outbox async join error: " + a;
    case K::AccountMismatch:
      return "outbox account mismatch: command presented " + a + ", session is " + b;
    case K::NoSessionContext:
      return "outbox session context not set";
    case K::InvalidArgument:
      return "outbox invalid argument: " + a;
    case K::PayloadTooLarge:
      // The limit is fixed wording here and again in message(), so a change of limit has to reach
      // both strings.
      return "outbox payload too large: " + std::to_string(number) + " bytes exceeds 256 KiB limit";
    case K::NotCancellable:
      return "outbox row " + a + " is not cancellable: state=" + b;
    case K::NotRetryable:
      return "outbox row " + a + " is not retryable: state=" + b;
    case K::Disabled:
      return "outbox disabled: " + a;
    case K::NotFound:
      return "outbox row " + a + " not found";
    case K::Backpressure:
      return "outbox back-pressure: " + std::to_string(number) + " rows already pending for (" + a +
             ", " + b + ")";
  }
  return a;
}

// The shape of "detail" depends on the kind: an object for kinds with named fields, a bare string
// for one-string kinds, and no key at all for NoSessionContext.
base::json BdaOutboxError::to_json() const {
  base::json j;
  j["kind"] = kind_name(kind);
  switch (kind) {
    case K::NoSessionContext:
      break;
    case K::KeyringUnavailable:
      j["detail"] = {{"entry", a}, {"reason", b}};
      break;
    case K::Migration:
      j["detail"] = {{"reason", b}, {"target", number}};
      break;
    case K::QuarantineFailed:
      j["detail"] = {{"move_reason", c}, {"open_reason", b}, {"original", a}};
      break;
    case K::AccountMismatch:
      j["detail"] = {{"expected", b}, {"presented", a}};
      break;
    case K::PayloadTooLarge:
      j["detail"] = {{"actual", number}};
      break;
    case K::NotCancellable:
    case K::NotRetryable:
      j["detail"] = {{"id", a}, {"state", b}};
      break;
    case K::Backpressure:
      j["detail"] = {{"account_id", b}, {"channel", a}, {"pending", number}};
      break;
    // One-string kinds land here. A new kind that also fills b, c or number needs its own case,
    // because this branch would drop them without a compiler warning.
    default:
      j["detail"] = a;
      break;
  }
  j["message"] = message();
  // The key is written only when true, so a reader has to take its absence as false.
  if (retryable()) j["retryable"] = true;
  return j;
}

namespace {

// Completes the sentences in message() for rows that cannot be cancelled or retried.
// not_cancellable("r1", "in_flight") gives "The message cannot be cancelled: it is being sent
// right now." A state not listed is put in as it stands.
std::string state_words(const std::string& state) {
  if (state == "in_flight") return "it is being sent right now";
  if (state == "pending") return "it is still waiting to be sent";
  if (state == "failed_terminal") return "it has failed";
  return "it is " + state;
}

}  // namespace

// Row ids, account ids and keyring details are left out here and stay available through text() and
// the JSON detail. Storage and migration failures do include text(), since the general sentence
// alone would not tell one cause from another.
std::string BdaOutboxError::message() const {
  switch (kind) {
    case K::KeyringUnavailable:
    case K::KeyringBackend:
      return "The system keyring could not be read, so messages cannot be queued on this device.";
    case K::Io:
    case K::Sql:
    case K::Pool:
    case K::Join:
      return "The local message queue failed: " + text();
    case K::Migration:
    case K::QuarantineFailed:
      return "The local message queue could not be opened: " + text();
    case K::AccountMismatch:
      return "This message belongs to another account than the one now open.";
    case K::NoSessionContext:
      return "You are not signed in, so the message cannot be queued.";
    case K::InvalidArgument:
      // The full stop is added here, so the argument text should come without one; the Disabled
      // case adds none.
      return "The request was not valid: " + a + ".";
    case K::PayloadTooLarge:
      return "The message is too large to queue (" + std::to_string(number) +
             " bytes; the limit is 256 KiB).";
    case K::NotCancellable:
      return "The message cannot be cancelled: " + state_words(b) + ".";
    case K::NotRetryable:
      return "The message cannot be retried: " + state_words(b) + ".";
    case K::Disabled:
      return "The local message queue is unavailable: " + a;
    case K::NotFound:
      return "The queued message no longer exists.";
    case K::Backpressure:
      return "Too many messages (" + std::to_string(number) +
             ") are waiting to be sent; try again once some are delivered.";
  }
  // text() must not call message() in turn, or the two would recurse without end.
  return text();
}

// to_json() copies this answer to the client, so adding a kind here also changes the wire form.
bool BdaOutboxError::retryable() const {
  return kind == K::Backpressure || kind == K::Pool;
}

}  // namespace outbox
