#pragma once
// Incremental decoding of a server-sent-event answer into StreamEvents.
// Pure code: bytes go in, events come out; no I/O.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace gateway {

using EventSink = std::function<void(const base::json& event)>;

// Handles one event block (text between blank-line separators): its "data: "
// lines become StreamEvent messages sent to `sink`, in order.
void handle_block(std::string_view block, const std::optional<std::string>& request_id,
                  const EventSink& sink);

// Splits decoded text into blocks on "\n\n" or "\r\n\r\n" and hands each to handle_block.
// Text after the last separator stays buffered; it is dropped at the end.
class SseParser {
 public:
  SseParser(std::optional<std::string> request_id, EventSink sink)
      : request_id_(std::move(request_id)), sink_(std::move(sink)) {}
  void push(std::string_view bytes);
  size_t buffered() const { return buffer_.size(); }

 private:
  base::Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::optional<std::string> request_id_;
  EventSink sink_;
};

}  // namespace gateway
