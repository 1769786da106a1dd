/*
 * Pins the exact wording and JSON of the outbox errors. Each error is built by a named factory and
 * read through text() for a full technical line, message() for a plain sentence, to_json() for the
 * wire form and retryable(). The first test walks a table of texts and JSON forms, the second
 * checks messages, and the third checks how a path is quoted. Whole strings are compared, so a
 * change of wording has to be made here too.
 */
#include "outbox/error.hpp"

#include <gtest/gtest.h>

using base::json;
using E = outbox::BdaOutboxError;

namespace {

TEST(BdaOutboxError, TextsAndJsonForms) {
  // json_form holds only kind and detail. Some values pin the argument order: account_mismatch
  // takes the presented account before the session's, so ("B", "A") gives presented B and expected
  // A, and quarantine_failed takes the open reason before the move reason. 262145 is 256 * 1024 +
  // 1, the first size over the limit that the text names.
  struct Case {
    E error;
    std::string text;
    json json_form;
  } cases[] = {
      {E::keyring_unavailable("com.brindlecot.bda.outbox.v1", "dbus down"),
       "keyring entry com.brindlecot.bda.outbox.v1 is unavailable: dbus down",
       {{"kind", "KeyringUnavailable"},
        {"detail", {{"entry", "com.brindlecot.bda.outbox.v1"}, {"reason", "dbus down"}}}}},
      {E::keyring_backend("x"),
       "keyring backend error: x",
       {{"kind", "KeyringBackend"}, {"detail", "x"}}},
      {E::io("data_dir unavailable"),
       "outbox storage I/O error: data_dir unavailable",
       {{"kind", "Io"}, {"detail", "data_dir unavailable"}}},
      {E::sql("no such table: x"),
       "outbox SQLite error: no such table: x",
       {{"kind", "Sql"}, {"detail", "no such table: x"}}},
      {E::pool("timed out"),
       "outbox connection pool error: timed out",
       {{"kind", "Pool"}, {"detail", "timed out"}}},
      {E::migration(3, "database at version 4 is newer than this build (3)"),
       "outbox migration error (target version 3): database at version 4 is newer than this build "
       "(3)",
       {{"kind", "Migration"},
        {"detail",
         {{"reason", "database at version 4 is newer than this build (3)"}, {"target", 3}}}}},
      {E::quarantine_failed("/x/outbox.sqlite", "bad", "busy"),
       "outbox quarantine failed for \"/x/outbox.sqlite\": open bad, move busy",
       {{"kind", "QuarantineFailed"},
        {"detail",
         {{"move_reason", "busy"}, {"open_reason", "bad"}, {"original", "/x/outbox.sqlite"}}}}},
      {E::join("cancelled"),
       "outbox async join error: cancelled",
       {{"kind", "Join"}, {"detail", "cancelled"}}},
      {E::account_mismatch("B", "A"),
       "outbox account mismatch: command presented B, session is A",
       {{"kind", "AccountMismatch"}, {"detail", {{"expected", "A"}, {"presented", "B"}}}}},
      {E::no_session_context(), "outbox session context not set", {{"kind", "NoSessionContext"}}},
      {E::invalid_argument("id must be non-empty"),
       "outbox invalid argument: id must be non-empty",
       {{"kind", "InvalidArgument"}, {"detail", "id must be non-empty"}}},
      {E::payload_too_large(262145),
       "outbox payload too large: 262145 bytes exceeds 256 KiB limit",
       {{"kind", "PayloadTooLarge"}, {"detail", {{"actual", 262145}}}}},
      {E::not_cancellable("r1", "failed_terminal"),
       "outbox row r1 is not cancellable: state=failed_terminal",
       {{"kind", "NotCancellable"}, {"detail", {{"id", "r1"}, {"state", "failed_terminal"}}}}},
      {E::not_retryable("r1", "in_flight"),
       "outbox row r1 is not retryable: state=in_flight",
       {{"kind", "NotRetryable"}, {"detail", {{"id", "r1"}, {"state", "in_flight"}}}}},
      {E::disabled(E::keyring_unavailable("e", "r").text()),
       "outbox disabled: keyring entry e is unavailable: r",
       {{"kind", "Disabled"}, {"detail", "keyring entry e is unavailable: r"}}},
      {E::not_found("r2"), "outbox row r2 not found", {{"kind", "NotFound"}, {"detail", "r2"}}},
      {E::backpressure("im", "acc", 5000),
       "outbox back-pressure: 5000 rows already pending for (im, acc)",
       {{"kind", "Backpressure"},
        {"detail", {{"account_id", "acc"}, {"channel", "im"}, {"pending", 5000}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // The wire form: kind and detail, then the readable message (and
    // "retryable" when trying again may help).
    json form = c.error.to_json();
    EXPECT_EQ(form["message"], c.error.message()) << c.text;
    // value() falls back to false, so an error that leaves the key out has to report retryable()
    // as false as well.
    EXPECT_EQ(form.value("retryable", false), c.error.retryable()) << c.text;
    // Both keys are checked above and taken out so that the rest can equal json_form; erasing a
    // key that is not there does nothing.
    form.erase("message");
    form.erase("retryable");
    EXPECT_EQ(form, c.json_form) << c.text;
  }
  // Kind and message only: an error with nothing to add leaves detail out altogether instead of
  // sending null.
  EXPECT_EQ(E::no_session_context().to_json().size(), 2u);
  EXPECT_TRUE(E::migration(3, "r").to_json()["detail"]["target"].is_number());
}

TEST(BdaOutboxError, MessagesSayWhatHappenedWithoutRowIds) {
  // The ids r1 and r2 go in but must not come out, while the state is turned into words: in_flight
  // becomes "being sent right now". Of these five, only back-pressure is retryable.
  struct Case {
    E error;
    std::string message;
    bool retryable;
  } cases[] = {
      {E::not_cancellable("r1", "in_flight"),
       "The message cannot be cancelled: it is being sent right now.", false},
      {E::not_retryable("r1", "pending"),
       "The message cannot be retried: it is still waiting to be sent.", false},
      {E::not_found("r2"), "The queued message no longer exists.", false},
      {E::no_session_context(), "You are not signed in, so the message cannot be queued.", false},
      {E::backpressure("im", "acc", 5000),
       "Too many messages (5000) are waiting to be sent; try again once some are delivered.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.retryable(), c.retryable) << c.message;
  }
}

TEST(BdaOutboxError, QuarantinePathIsQuotedAndEscaped) {
  // The path holds one quote and one backslash. text() puts a backslash before each and quotes
  // around the whole, so we"ird\dir reads as we\"ird\\dir.
  auto e = E::quarantine_failed("/tmp/we\"ird\\dir/outbox.sqlite", "o", "m");
  EXPECT_EQ(e.text(),
            "outbox quarantine failed for \"/tmp/we\\\"ird\\\\dir/outbox.sqlite\": open o, move m");
}

}  // namespace
