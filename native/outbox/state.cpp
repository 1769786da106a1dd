/*
 * Holds what the outbox's parts share at run time: the pool or the reason there is none, the event
 * emitter, the signed-in session and the times of recent notices. Separate mutexes guard these
 * groups, and events are emitted with none of them held. Each change of the access token also
 * updates the expiry read from it, under the same lock, so the two stay in step. Getters return
 * copies, so callers keep a snapshot that later changes do not touch.
 */
#include "outbox/state.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace outbox {

namespace {

// A token held within this many milliseconds of its expiry counts as expired:
// a request sent with it could arrive too late.
constexpr int64_t kExpirySkewMs = 5000;

// The "exp" claim of a JWT, in Unix milliseconds; nullopt for anything else.
std::optional<int64_t> jwt_expiry_ms(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto first = token->find('.');
  // The claims lie between the first two dots: for "a.b.c" they are at 1 and 3, and the part taken
  // is "b". With fewer than two dots there is no expiry.
  auto second = first == std::string::npos ? first : token->find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto claims = base::base64_decode(std::string_view(*token).substr(first + 1, second - first - 1),
                                    /*url_alphabet=*/true);
  if (!claims) return std::nullopt;
  auto doc = base::parse(*claims);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto exp = doc->find("exp");
  if (exp == doc->end() || !exp->is_number()) return std::nullopt;
  double seconds = exp->get<double>();
  // Written as a negation so that NaN is refused too. The upper bound keeps the product in range:
  // 9.2e15 seconds gives 9.2e18 milliseconds, just under the int64_t maximum of about 9.22e18.
  if (!(seconds > 0) || seconds > 9.2e15) return std::nullopt;
  return static_cast<int64_t>(seconds * 1000);
}

}  // namespace

OutboxState::OutboxState(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
OutboxState::OutboxState(std::string disabled_reason)
    : disabled_reason_(std::move(disabled_reason)) {}

Result<std::shared_ptr<Pool>> OutboxState::pool() const {
  std::lock_guard lk(status_mu_);
  // The pool decides: the reason is used only when there is no pool.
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
    // The copied pointer keeps the emitter alive for this call even if set_emitter replaces it
    // meanwhile.
    emitter = emitter_;
  }
  // No lock is held while the emitter runs: a slow page or an emitter that
  // reports back into the outbox never holds up another thread's event.
  if (emitter) emitter->emit(name, payload);
}

// Turns an empty string into nullopt, so that later code has one form of "not set" to test.
std::optional<std::string> OutboxState::non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

void OutboxState::set_session(SessionContext context) {
  context.account = non_empty(std::move(context.account));
  context.access_token = non_empty(std::move(context.access_token));
  context.data_plane_url = non_empty(std::move(context.data_plane_url));
  context.supabase_url = non_empty(std::move(context.supabase_url));
  // Decoded before the lock is taken, which keeps parsing out of the critical section, and before
  // the context is moved from.
  auto expires = jwt_expiry_ms(context.access_token);
  std::lock_guard lk(session_mu_);
  session_ = std::move(context);
  token_expires_ms_ = expires;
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
  // The token's expiry goes with the session, so it cannot be applied to a later token. The
  // backend key is not part of the session and stays.
  session_ = SessionContext{};
  token_expires_ms_.reset();
}

Result<base::Unit> OutboxState::verify_account(const std::string& presented) const {
  std::lock_guard lk(session_mu_);
  // No session and a different account are separate errors, so the caller can tell being signed
  // out from being signed in as someone else.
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
  token = non_empty(std::move(token));
  auto expires = jwt_expiry_ms(token);
  std::lock_guard lk(session_mu_);
  session_.access_token = std::move(token);
  token_expires_ms_ = expires;
}

// False when there is no token or its expiry could not be read, so such a token is not held back
// here. With now_ms 1,000,000, an expiry of 1,005,000 counts as expired and 1,005,001 does not.
bool OutboxState::access_token_expired(int64_t now_ms) const {
  std::lock_guard lk(session_mu_);
  return session_.access_token && token_expires_ms_ &&
         *token_expires_ms_ <= base::sat_add(now_ms, kExpirySkewMs);
}

void OutboxState::request_token_refresh() {
  {
    std::lock_guard lk(backpressure_mu_);
    auto now = monotonic_();
    // At most one request per ten seconds: after one at 0 s, a call at 9 s is dropped and one at
    // 10 s goes out. Dropped calls do not move the stored time, so steady calling cannot postpone
    // the next request.
    if (refresh_requested_ && now - *refresh_requested_ < std::chrono::seconds(10)) return;
    refresh_requested_ = now;
  }
  // Outside the block, so an emitter that calls back into this method does not meet a mutex its
  // own thread holds.
  emit_event("scheduler://token-refresh-needed", nullptr);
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
  // Each channel and account pair has its own 30 seconds, counted from the last warning allowed,
  // so a quiet pair is not silenced by a noisy one.
  if (it != warned_.end() && now - it->second < std::chrono::seconds(30)) return false;
  warned_[key] = now;
  return true;
}

void OutboxState::set_monotonic_clock(
    std::function<std::chrono::steady_clock::time_point()> clock) {
  // The same mutex guards the clock's two readers, the refresh limit and the backpressure limit,
  // so it can be swapped while they are in use.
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
  // Without a configured backend key, the caller's own token serves as the API key.
  return backend_key_.empty() ? token : backend_key_;
}

}  // namespace outbox
