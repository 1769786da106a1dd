#include "outbox/state.hpp"

namespace outbox {

OutboxState::OutboxState(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
OutboxState::OutboxState(std::string disabled_reason) : disabled_reason_(std::move(disabled_reason)) {}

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
  std::lock_guard lk(emitter_mu_);
  if (emitter_) emitter_->emit(name, payload);
}

std::optional<std::string> OutboxState::non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

void OutboxState::set_account(std::string account_id) {
  std::lock_guard lk(account_mu_);
  account_ = std::move(account_id);
}

void OutboxState::clear_account() {
  // One lock at a time: a reader may briefly see a partly cleared context.
  {
    std::lock_guard lk(account_mu_);
    account_.reset();
  }
  set_access_token(std::nullopt);
  set_data_plane_url(std::nullopt);
  set_supabase_url(std::nullopt);
}

Result<base::Unit> OutboxState::verify_account(const std::string& presented) const {
  std::lock_guard lk(account_mu_);
  if (!account_) return base::fail(BdaOutboxError::no_session_context());
  if (*account_ != presented) return base::fail(BdaOutboxError::account_mismatch(presented, *account_));
  return base::Unit{};
}

std::optional<std::string> OutboxState::current_account() const {
  std::lock_guard lk(account_mu_);
  return account_;
}

void OutboxState::set_access_token(std::optional<std::string> token) {
  std::lock_guard lk(token_mu_);
  token_ = non_empty(std::move(token));
}
std::optional<std::string> OutboxState::access_token() const {
  std::lock_guard lk(token_mu_);
  return token_;
}
void OutboxState::set_data_plane_url(std::optional<std::string> url) {
  std::lock_guard lk(data_plane_mu_);
  data_plane_url_ = non_empty(std::move(url));
}
std::optional<std::string> OutboxState::data_plane_url() const {
  std::lock_guard lk(data_plane_mu_);
  return data_plane_url_;
}
void OutboxState::set_supabase_url(std::optional<std::string> url) {
  std::lock_guard lk(supabase_mu_);
  supabase_url_ = non_empty(std::move(url));
}
std::optional<std::string> OutboxState::supabase_url() const {
  std::lock_guard lk(supabase_mu_);
  return supabase_url_;
}

bool OutboxState::should_warn_backpressure(const std::string& channel, const std::string& account_id) {
  std::lock_guard lk(backpressure_mu_);
  auto now = monotonic_();
  auto key = std::make_pair(channel, account_id);
  auto it = warned_.find(key);
  if (it != warned_.end() && now - it->second < std::chrono::seconds(30)) return false;
  warned_[key] = now;
  return true;
}

void OutboxState::set_monotonic_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(backpressure_mu_);
  monotonic_ = std::move(clock);
}

}  // namespace outbox

namespace outbox {

void OutboxState::set_backend_key(std::string key) {
  std::lock_guard lk(supabase_mu_);
  backend_key_ = std::move(key);
}

std::string OutboxState::apikey_for(const std::string& token) const {
  std::lock_guard lk(supabase_mu_);
  return backend_key_.empty() ? token : backend_key_;
}

}  // namespace outbox
