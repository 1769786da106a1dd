#pragma once
// OutboxState: the one shared object of the outbox. Each field has its own
// lock and every operation takes exactly one of them, so there is no lock
// order to respect. Shared by command handlers, drain workers, the reaper
// and the AI probe through std::shared_ptr.
//
// C++ mutexes cannot be poisoned: a thread that throws while holding one
// releases it during unwinding, so the "poisoned lock" failure mode of
// other runtimes has no counterpart here.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "outbox/admission.hpp"
#include "outbox/error.hpp"
#include "outbox/pool.hpp"

namespace outbox {

// Where outbox events go. emit never reports failure to its caller, and
// may be called from several threads at once.
class OutboxEmitter {
 public:
  virtual ~OutboxEmitter() = default;
  virtual void emit(const std::string& event, const base::json& payload) = 0;
};

// Who is signed in and where their services are: set and read as one
// value, so a reader never pairs one account's token with another's
// account or addresses. Empty texts count as absent.
struct SessionContext {
  std::optional<std::string> account;
  std::optional<std::string> access_token;
  std::optional<std::string> data_plane_url;
  std::optional<std::string> supabase_url;
};

class OutboxState {
 public:
  // Enabled with a pool, or disabled for the whole run with the reason.
  explicit OutboxState(std::shared_ptr<Pool> pool);
  explicit OutboxState(std::string disabled_reason);

  // The pool, or Disabled carrying the reason.
  Result<std::shared_ptr<Pool>> pool() const;

  void set_emitter(std::shared_ptr<OutboxEmitter> emitter);
  // Hands the event to the emitter (no lock held while it runs); dropped
  // when no emitter is set.
  void emit_event(const std::string& name, const base::json& payload);

  // The whole session context: replaced at once, read as one snapshot.
  void set_session(SessionContext context);
  SessionContext session() const;

  void set_account(std::string account_id);
  // Clears the whole session context.
  void clear_account();
  // NoSessionContext, AccountMismatch{presented, expected} or success.
  Result<base::Unit> verify_account(const std::string& presented) const;
  std::optional<std::string> current_account() const;

  void set_access_token(std::optional<std::string> token);
  std::optional<std::string> access_token() const;
  void set_data_plane_url(std::optional<std::string> url);
  std::optional<std::string> data_plane_url() const;
  void set_supabase_url(std::optional<std::string> url);
  std::optional<std::string> supabase_url() const;
  // Whether the access token held has run out (or has less than a few
  // seconds left) at `now_ms`, read from its JWT "exp" claim. A token that
  // is not a JWT, or carries no expiry, never counts as expired; with no
  // token held this is false too (that is a missing session context).
  bool access_token_expired(int64_t now_ms) const;
  // Asks the page for a fresh token ("scheduler://token-refresh-needed", the
  // event the token scheduler sends), at most once every 10 seconds.
  void request_token_refresh();

  // The backend's public key, sent as `apikey` beside the user's bearer
  // token. Set once at start; without it the token is sent there too.
  void set_backend_key(std::string key);
  std::string apikey_for(const std::string& token) const;

  // Where enqueues write their rows (it has its own lock).
  Admission& admission() { return admission_; }

  // Wakes the writer of chat turns when there is work for it.
  base::WakeSignal& writeback_wake() { return writeback_wake_; }

  // True at most once per (channel, account) every 30 seconds.
  bool should_warn_backpressure(const std::string& channel, const std::string& account_id);
  // Test hook: the monotonic clock used by should_warn_backpressure.
  void set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  static std::optional<std::string> non_empty(std::optional<std::string> v);

  mutable std::mutex status_mu_;
  std::shared_ptr<Pool> pool_;
  std::optional<std::string> disabled_reason_;

  mutable std::mutex session_mu_;
  SessionContext session_;
  std::optional<int64_t> token_expires_ms_;  // under session_mu_
  std::string backend_key_;                  // under session_mu_

  std::mutex backpressure_mu_;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> warned_;
  std::optional<std::chrono::steady_clock::time_point> refresh_requested_;  // same lock
  std::function<std::chrono::steady_clock::time_point()> monotonic_ = [] {
    return std::chrono::steady_clock::now();
  };

  Admission admission_;
  base::WakeSignal writeback_wake_;

  std::mutex emitter_mu_;
  std::shared_ptr<OutboxEmitter> emitter_;
};

}  // namespace outbox
