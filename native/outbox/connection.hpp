#pragma once
// Reachability of the two outbox channels: one small state machine per
// channel, announced as "outbox://connection" on every change. The ai
// machine is driven by a probe of the data plane; the im machine by the
// client's reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/http.hpp"
#include "outbox/state.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace outbox {

enum class ConnectionState { Offline, Connecting, Online, Degraded };
const char* wire_name(ConnectionState s);

// Failure count and state under two locks, always taken failures first.
class ChannelStateMachine {
 public:
  static constexpr uint32_t kFailureThreshold = 10;

  // Each returns the new state when it changed.
  std::optional<ConnectionState> mark_connecting();
  std::optional<ConnectionState> record_success();
  std::optional<ConnectionState> record_failure();
  std::optional<ConnectionState> force_offline();
  ConnectionState current() const;

 private:
  mutable std::mutex failures_mu_;
  uint32_t failures_ = 0;
  mutable std::mutex state_mu_;
  ConnectionState state_ = ConnectionState::Offline;
};

struct ConnectionTracker {
  ChannelStateMachine ai, im;
  // Told (outside the machines' locks) when "ai" or "im" comes back online.
  std::function<void(const std::string& channel)> on_online;
};

void emit_connection_change(OutboxState& state, const std::string& channel,
                            ConnectionState new_state);
// Announces a change and, on a return to online, tells the tracker's listener.
void announce_connection_change(OutboxState& state, const ConnectionTracker& tracker,
                                const std::string& channel, ConnectionState new_state);

// Applies a reported im status; InvalidArgument for an unknown text.
Result<base::Unit> set_im_connection(OutboxState* state, ConnectionTracker& tracker,
                                     const std::string& status);

// Probes "<data plane>/ready" every `period` (first tick at once) until stop.
// Nothing is sent while no data-plane URL is known; a tick waits for one, so
// the first probe follows the session context at once.
void run_ai_probe_loop(std::stop_token stop, std::shared_ptr<ConnectionTracker> tracker,
                       std::shared_ptr<OutboxState> state,
                       std::chrono::milliseconds period = std::chrono::seconds(10),
                       std::chrono::milliseconds request_timeout = std::chrono::seconds(5));

// One probe tick (tests).
void probe_once(base::HttpClient& client, ConnectionTracker& tracker, OutboxState& state,
                std::chrono::milliseconds request_timeout);

class OutboxServiceHolder;
void register_connection_commands(shell::Dispatcher& dispatcher,
                                  std::shared_ptr<const OutboxServiceHolder> service);

}  // namespace outbox
