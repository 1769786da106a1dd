#pragma once
// The outbox commands of the web client: enqueue, list, status, cancel,
// retry of a failed row, purge of expired rows, and the hand-over of chat
// turns to the durable writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "outbox/drain.hpp"
#include "outbox/service.hpp"
#include "outbox/state.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace outbox {

inline constexpr size_t kMaxPayloadBytes = 262144;

struct EnqueueArgs {
  std::string channel, conversation_id, account_id;
  base::json payload;
  std::optional<base::json> metadata;
};
struct ListArgs {
  std::optional<std::vector<std::string>> states;
  std::optional<std::string> channel;
  std::optional<uint32_t> limit;
  // Also the rows' payloads (what a view shows of a message after a restart).
  bool with_payload = false;
};
struct StatusArgs {
  std::optional<std::string> channel, conversation_id;
};
struct IdArgs {
  std::string id;
};

// Runs `work` with a pooled connection on the calling pool thread; a
// throwing `work` becomes Join.
Result<base::json> with_conn(OutboxState& state,
                             const std::function<Result<base::json>(sql::Connection&)>& work);

Result<base::Unit> validate_channel(const std::string& channel);

struct OutboxCommandDeps {
  // The one clock of the commands: enqueue times, row ids and retry times.
  const base::Clock* clock = &base::SystemClock::instance();
  int64_t now_ms() const { return clock->unix_ms(); }
};

Result<base::json> enqueue(const OutboxCommandDeps& deps, const std::shared_ptr<OutboxState>& state,
                           const std::shared_ptr<DrainRegistry>& drains,
                           const TransportRegistry* transports, const EnqueueArgs& args);
Result<base::json> list(OutboxState& state, const ListArgs& args);
Result<base::json> status(OutboxState& state, const StatusArgs& args);
Result<base::json> cancel(OutboxState& state, const IdArgs& args);
// Puts a failed row back in the queue: it is announced ("outbox://enqueued")
// and its conversation's worker is woken (when `drains` and `transports`
// are given) so it goes at once.
Result<base::json> retry_terminal(const OutboxCommandDeps& deps,
                                  const std::shared_ptr<OutboxState>& state,
                                  const std::shared_ptr<DrainRegistry>& drains,
                                  const TransportRegistry* transports, const IdArgs& args);
Result<base::json> purge_expired(const OutboxCommandDeps& deps, OutboxState& state);
// Puts the rows of these channels that wait for their connection (failed
// for a reason that can pass, not expired) back in the queue, announces
// each ("outbox://enqueued") and wakes their conversations' workers.
// Returns how many went back.
Result<int64_t> reopen_waiting(const OutboxCommandDeps& deps,
                               const std::shared_ptr<OutboxState>& state,
                               const std::shared_ptr<DrainRegistry>& drains,
                               const TransportRegistry* transports,
                               const std::vector<Channel>& channels);

// Hands a chat turn to the durable writer: {id, kept} (kept is false when a
// turn with that id was already handed over).
Result<base::json> write_turn(const OutboxCommandDeps& deps, OutboxState& state,
                              const base::json& args);

void register_outbox_commands(shell::Dispatcher& dispatcher,
                              std::shared_ptr<const OutboxServiceHolder> service,
                              OutboxCommandDeps deps = {});

}  // namespace outbox

template <>
struct base::FromJson<outbox::EnqueueArgs> {
  static outbox::EnqueueArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::ListArgs> {
  static outbox::ListArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::StatusArgs> {
  static outbox::StatusArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::IdArgs> {
  static outbox::IdArgs convert(const base::json& v);
};
