#pragma once
// Messages waiting to reach a page: answers, channel messages and events,
// queued from any thread and handed to the page in batches.
//
// A fast stream sends thousands of messages a second; evaluating one script
// per message would keep the page's event loop busy with parsing. The queue
// tells its producer when a flush must be scheduled (the first message after
// a flush), and the flush takes what is queued as one JSON array, at most
// kMaxBatch messages at a time so the page can draw between batches.
// Messages keep their order, so a channel's messages arrive before the
// answer of the call that sent them.
//
// A page that falls behind a stream would still run one handler per piece:
// consecutive messages of one channel that wait together are joined when the
// channel brought a joiner that takes them (see joiner.hpp), so the page gets
// the same content in fewer, larger messages and keeps drawing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/bridge/joiner.hpp"

namespace shell {

class OutgoingQueue {
 public:
  // Queues one message for the page of `generation` (kAnyPage: whichever
  // page is shown when it is flushed, as for broadcast events). True when
  // the caller must schedule a flush (nothing was waiting before).
  bool push(uint64_t generation, const base::json& message);
  // Queues a message of `channel` ({"channel", "message"} on the wire);
  // with a joiner, it may join the channel's message waiting last.
  bool push_channel(uint64_t generation, const std::string& channel, const base::json& message,
                    const std::shared_ptr<const MessageJoiner>& joiner = nullptr);

  static constexpr uint64_t kAnyPage = 0;

  static constexpr size_t kMaxBatch = 500;

  // The oldest messages queued (at most kMaxBatch) for `generation` or for
  // any page, as the text of a JSON array; messages meant for an earlier
  // page are dropped. Nullopt when none of them is left. `more` is set when
  // messages remain, and the caller must then flush again.
  std::optional<std::string> take(uint64_t generation, bool* more = nullptr);

  size_t size() const;

 private:
  struct Item {
    uint64_t generation;
    // The message's JSON text; empty for a joinable channel message.
    std::string text;
    // A joinable channel message, kept apart so later ones can join it.
    std::string channel;
    base::json message;
    std::shared_ptr<const MessageJoiner> joiner;
  };
  bool queued();  // under mu_: whether the caller must schedule a flush
  mutable std::mutex mu_;
  std::vector<Item> items_;
  bool flush_scheduled_ = false;
};

// The script that hands `batch` (a JSON array) to the page's receiver. A page
// that has not installed its receiver yet keeps the batch for it.
std::string receive_script(const std::string& batch);

}  // namespace shell
