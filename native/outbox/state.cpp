#include "outbox/state.hpp"

namespace outbox {

OutboxState::OutboxState(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
OutboxState::OutboxState(std::string disabled_reason)
    : disabled_reason_(std::move(disabled_reason)) {}

Result<std::shared_ptr<Pool>> OutboxState::pool() const {
  std::lock_guard lk(status_mu_);
  if (pool_) return pool_;
  return base::fail(BdaOutboxError::disabled(disabled_reason_.value_or("")));
}

void OutboxState::set_emitter(std::shared_ptr<OutboxEmitter> emitter) {
  std::lock_guard lk(emitter_mu_);
  emitter_ = std::move(emitter);
}

void OutboxState::emit_event(const std::string& name, const base::json& payload) {
  std::shared_ptr<OutboxEmitter> emitter;
  {
    std::lock_guard lk(emitter_mu_);
    emitter = emitter_;
  }
  // No lock is held while the emitter runs: a slow page or an emitter that
  // reports back into the outbox never holds up another thread's event.
  if (emitter) emitter->emit(name, payload);
}

std::optional<std::string> OutboxState::non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

void OutboxState::set_session(SessionContext context) {
  context.account = non_empty(std::move(context.account));
  context.access_token = non_empty(std::move(context.access_token));
  context.data_plane_url = non_empty(std::move(context.data_plane_url));
  context.supabase_url = non_empty(std::move(context.supabase_url));
  std::lock_guard lk(session_mu_);
  session_ = std::move(context);
}

SessionContext OutboxState::session() const {
  std::lock_guard lk(session_mu_);
  return session_;
}

void OutboxState::set_account(std::string account_id) {
  std::lock_guard lk(session_mu_);
  session_.account = std::move(account_id);
}

void OutboxState::clear_account() {
  std::lock_guard lk(session_mu_);
  session_ = SessionContext{};
}

Result<base::Unit> OutboxState::verify_account(const std::string& presented) const {
  std::lock_guard lk(session_mu_);
  if (!session_.account) return base::fail(BdaOutboxError::no_session_context());
  if (*session_.account != presented) {
    return base::fail(BdaOutboxError::account_mismatch(presented, *session_.account));
  }
  return base::Unit{};
}

std::optional<std::string> OutboxState::current_account() const {
  std::lock_guard lk(session_mu_);
  return session_.account;
}

void OutboxState::set_access_token(std::optional<std::string> token) {
  std::lock_guard lk(session_mu_);
  session_.access_token = non_empty(std::move(token));
}
std::optional<std::string> OutboxState::access_token() const {
  std::lock_guard lk(session_mu_);
  return session_.access_token;
}
void OutboxState::set_data_plane_url(std::optional<std::string> url) {
  std::lock_guard lk(session_mu_);
  session_.data_plane_url = non_empty(std::move(url));
}
std::optional<std::string> OutboxState::data_plane_url() const {
  std::lock_guard lk(session_mu_);
  return session_.data_plane_url;
}
void OutboxState::set_supabase_url(std::optional<std::string> url) {
  std::lock_guard lk(session_mu_);
  session_.supabase_url = non_empty(std::move(url));
}
std::optional<std::string> OutboxState::supabase_url() const {
  std::lock_guard lk(session_mu_);
  return session_.supabase_url;
}

bool OutboxState::should_warn_backpressure(const std::string& channel,
                                           const std::string& account_id) {
  std::lock_guard lk(backpressure_mu_);
  auto now = monotonic_();
  auto key = std::make_pair(channel, account_id);
  auto it = warned_.find(key);
  if (it != warned_.end() && now - it->second < std::chrono::seconds(30)) return false;
  warned_[key] = now;
  return true;
}

void OutboxState::set_monotonic_clock(
    std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(backpressure_mu_);
  monotonic_ = std::move(clock);
}

}  // namespace outbox

namespace outbox {

void OutboxState::set_backend_key(std::string key) {
  std::lock_guard lk(session_mu_);
  backend_key_ = std::move(key);
}

std::string OutboxState::apikey_for(const std::string& token) const {
  std::lock_guard lk(session_mu_);
  return backend_key_.empty() ? token : backend_key_;
}

}  // namespace outbox
