/*
 * Tracks whether each channel can be reached and tells the web client when that changes. Reports
 * from the client enter through set_im_connection, results of the data-plane probe through
 * probe_once; both feed a state machine that answers with a state only when it moved, and only
 * then is an event sent. A move to Online also calls the tracker's listener. The probe loop and
 * the commands share one tracker, so the machines do their own locking.
 */
#include "outbox/connection.hpp"

#include <condition_variable>
#include <mutex>

#include "base/runtime.hpp"
#include "outbox/service.hpp"
#include "outbox/transports.hpp"

namespace outbox {

const char* wire_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Offline:
      return "offline";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Online:
      return "online";
    case ConnectionState::Degraded:
      return "degraded";
  }
  return "offline";
}

namespace {
// Must be called with the state lock held. An unchanged state yields nothing, which keeps repeated
// reports from being announced again.
std::optional<ConnectionState> change(ConnectionState& state, ConnectionState next) {
  if (state == next) return std::nullopt;
  state = next;
  return next;
}
}  // namespace

std::optional<ConnectionState> ChannelStateMachine::mark_connecting() {
  std::lock_guard f(failures_mu_);
  std::lock_guard s(state_mu_);
  // Only an Offline channel moves to Connecting, so the regular probe of an Online or Degraded one
  // causes no extra event. The failure count stays as it is.
  if (state_ != ConnectionState::Offline) return std::nullopt;
  return change(state_, ConnectionState::Connecting);
}

std::optional<ConnectionState> ChannelStateMachine::record_success() {
  std::lock_guard f(failures_mu_);
  std::lock_guard s(state_mu_);
  // Clearing the whole count means that ten failures must come in a row to reach Offline.
  failures_ = 0;
  return change(state_, ConnectionState::Online);
}

std::optional<ConnectionState> ChannelStateMachine::record_failure() {
  std::lock_guard f(failures_mu_);
  std::lock_guard s(state_mu_);
  // Stops at the maximum, because a wrap to 0 would turn a long outage back into Degraded.
  if (failures_ < UINT32_MAX) ++failures_;
  // Failures 1 to 9 give Degraded, even when the channel was Offline or Connecting before; from
  // the tenth on it is Offline.
  return change(state_, failures_ >= kFailureThreshold ? ConnectionState::Offline
                                                       : ConnectionState::Degraded);
}

std::optional<ConnectionState> ChannelStateMachine::force_offline() {
  std::lock_guard f(failures_mu_);
  std::lock_guard s(state_mu_);
  // With the count at the threshold, a following record_failure makes it 11 and the channel stays
  // Offline instead of rising to Degraded. A success clears it.
  failures_ = kFailureThreshold;
  return change(state_, ConnectionState::Offline);
}

ConnectionState ChannelStateMachine::current() const {
  std::lock_guard s(state_mu_);
  return state_;
}

void emit_connection_change(OutboxState& state, const std::string& channel,
                            ConnectionState new_state) {
  state.emit_event("outbox://connection",
                   base::json{{"channel", channel}, {"state", wire_name(new_state)}});
}

void announce_connection_change(OutboxState& state, const ConnectionTracker& tracker,
                                const std::string& channel, ConnectionState new_state) {
  // The event goes out before the listener runs, so the client learns of the new state ahead of
  // whatever the listener starts.
  emit_connection_change(state, channel, new_state);
  if (new_state == ConnectionState::Online && tracker.on_online) tracker.on_online(channel);
}

Result<base::Unit> set_im_connection(OutboxState* state, ConnectionTracker& tracker,
                                     const std::string& status) {
  std::optional<ConnectionState> changed;
  if (status == "online") {
    changed = tracker.im.record_success();
  } else if (status == "offline") {
    changed = tracker.im.force_offline();
  } else if (status == "connecting") {
    changed = tracker.im.mark_connecting();
  } else if (status == "degraded" || status == "reconnecting") {
    // Each such report counts as one failure, so the tenth in a row without an "online" between
    // them makes the channel Offline.
    changed = tracker.im.record_failure();
  } else {
    return base::fail(
        BdaOutboxError::invalid_argument("unknown im connection status '" + status + "'"));
  }
  // Without a state the machine has still moved, but neither the event nor the listener follows.
  if (changed && state) announce_connection_change(*state, tracker, "im", *changed);
  return base::Unit{};
}

void probe_once(base::HttpClient& client, ConnectionTracker& tracker, OutboxState& state,
                std::chrono::milliseconds request_timeout) {
  auto base_url = state.data_plane_url();
  // Leaves before the machine is touched: a missing URL is not a failed probe.
  if (!base_url) return;
  if (auto c = tracker.ai.mark_connecting()) announce_connection_change(state, tracker, "ai", *c);
  base::HttpRequest req;
  req.url = trim_trailing_slashes(*base_url) + "/ready";
  req.total_timeout = request_timeout;
  auto [resp, err] = client.send_head_only(req);
  // No response at all and a response with a non-success status count alike as one failure.
  auto c = resp && base::http_succeeded(resp->status) ? tracker.ai.record_success()
                                                      : tracker.ai.record_failure();
  if (c) announce_connection_change(state, tracker, "ai", *c);
}

void run_ai_probe_loop(std::stop_token stop, std::shared_ptr<ConnectionTracker> tracker,
                       std::shared_ptr<OutboxState> state, std::chrono::milliseconds period,
                       std::chrono::milliseconds request_timeout) {
  base::HttpClient client;  // its own client, so probes never queue behind deliveries
  base::Interval ticker(period);
  std::mutex mu;
  std::condition_variable_any wake;
  while (ticker.tick(stop)) {
    // Until the session context names the data plane, look for it often, so
    // the first probe follows sign-in at once instead of a period later.
    std::unique_lock lk(mu);
    while (!state->data_plane_url() && !stop.stop_requested()) {
      // Nobody notifies this condition and its predicate is never true; it serves as a 250 ms
      // sleep that a stop request ends early.
      wake.wait_for(lk, stop, std::chrono::milliseconds(250), [] { return false; });
    }
    lk.unlock();
    // A stop during the wait above also arrives here; while the URL is still missing the call
    // returns without sending.
    probe_once(client, *tracker, *state, request_timeout);
  }
}

void register_connection_commands(shell::Dispatcher& d,
                                  std::shared_ptr<const OutboxServiceHolder> service) {
  d.add("bda_connection_state", [service]() -> shell::Outcome {
    auto held = service->get();
    // With no service or no tracker both channels read as offline, whereas the command that sets
    // the im status answers with an error.
    auto t = held ? held->tracker : nullptr;
    auto ai = t ? t->ai.current() : ConnectionState::Offline;
    auto im = t ? t->im.current() : ConnectionState::Offline;
    return shell::ok(base::json{{"ai", wire_name(ai)}, {"im", wire_name(im)}});
  });
  d.add(
      "bda_set_im_connection",
      [service](std::string status) -> shell::Outcome {
        auto held = service->get();
        auto t = held ? held->tracker : nullptr;
        if (!t)
          return shell::err(
              BdaOutboxError::disabled("connection tracking is not initialised").to_json());
        auto r = set_im_connection(held->state.get(), *t, status);
        if (!r) return shell::err(r.error().to_json());
        return shell::ok();
      },
      shell::Required<std::string>{"status"});
}

}  // namespace outbox
