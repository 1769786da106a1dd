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
// A page that falls behind a stream would still run one handler per piece
// of text: consecutive text pieces of one channel ({"type":"delta","text"})
// that are waiting together are joined into one piece, so the page gets the
// same text in fewer, larger messages and keeps drawing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace shell {

class OutgoingQueue {
 public:
  // Queues one message for the page of `generation` (kAnyPage: whichever
  // page is shown when it is flushed, as for broadcast events). True when
  // the caller must schedule a flush (nothing was waiting before).
  bool push(uint64_t generation, const base::json& message);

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
    // The message's JSON text; empty for a joined text piece.
    std::string text;
    // A channel's text piece, kept apart so later pieces can be joined.
    std::string delta_channel;
    std::string delta_text;
  };
  mutable std::mutex mu_;
  std::vector<Item> items_;
  bool flush_scheduled_ = false;
};

// The script that hands `batch` (a JSON array) to the page's receiver. A page
// that has not installed its receiver yet keeps the batch for it.
std::string receive_script(const std::string& batch);

}  // namespace shell
