#pragma once
// Delivery workers: one per (channel, conversation) key, delivering that
// key's due rows oldest first, one at a time. Keys run in parallel.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "outbox/channel.hpp"
#include "outbox/decisions.hpp"
#include "outbox/transports.hpp"
#include "outbox/writeback.hpp"

namespace outbox {

// Takes the oldest due pending row of the key and marks it in flight in one
// transaction. The row's not_before is set to the pick time, so "in flight
// since" is known (the reaper's stuck rule reads it). Nullopt: none due.
Result<std::optional<PendingRow>> pick_next_pending(OutboxState& state, Channel channel,
                                                    const std::string& conversation_id,
                                                    int64_t now_ms);

// The earliest not_before among the key's pending rows, if any.
Result<std::optional<int64_t>> earliest_pending(OutboxState& state, Channel channel,
                                                const std::string& conversation_id);

class DrainRegistry : public std::enable_shared_from_this<DrainRegistry> {
 public:
  struct Options {
    std::chrono::milliseconds idle_retire{5000};
    const base::Clock* clock = &base::SystemClock::instance();  // the wall clock of due times
    base::RandomSource* random = nullptr;
  };

  explicit DrainRegistry(base::Runtime& runtime) : DrainRegistry(runtime, Options{}) {}
  DrainRegistry(base::Runtime& runtime, Options options);

  // The wake signal of the key's worker. With no worker registered it is a
  // fresh signal nobody waits on (notifying it does nothing, as there is
  // nothing to wake); it is not kept.
  std::shared_ptr<base::WakeSignal> notify_for(Channel channel, const std::string& conversation_id);

  // Starts a worker for the key unless a live one exists (which is woken).
  static void spawn_worker_if_needed(const std::shared_ptr<DrainRegistry>& registry,
                                     const std::shared_ptr<OutboxState>& state,
                                     const std::shared_ptr<Transport>& transport, Channel channel,
                                     const std::string& conversation_id,
                                     const std::shared_ptr<ResponseWriter>& writer);

  // Forgets the key's worker and its wake signal, so the registry holds only
  // the conversations being delivered.
  void retire(Channel channel, const std::string& conversation_id);

  // Keys with a registered worker, and wake signals held (tests, diagnostics).
  size_t worker_count() const;
  size_t signal_count() const;

 private:
  using Key = std::pair<Channel, std::string>;
  struct Worker;
  static void run_worker(const std::shared_ptr<Worker>& w, std::stop_token stop);

  base::Runtime& runtime_;
  Options options_;
  mutable std::mutex mu_;  // never held across I/O or a wait
  std::map<Key, base::TaskHandle> workers_;
  std::map<Key, std::shared_ptr<base::WakeSignal>> notifiers_;
};

// Resumes pending work at start: one worker per (channel, conversation)
// with pending rows. Rows of unknown channels are skipped; any failure
// skips the resume silently.
void resume_pending(const std::shared_ptr<DrainRegistry>& registry,
                    const std::shared_ptr<OutboxState>& state, const TransportRegistry& transports);

}  // namespace outbox
