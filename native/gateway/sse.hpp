#pragma once
// Incremental decoding of a server-sent-event answer into StreamEvents.
// Pure code: bytes go in, events come out; no I/O.
//
// Besides text, an answer may hold calls of the tools the request offered,
// in either provider's form: Anthropic's tool_use content blocks (started,
// their input streamed as JSON pieces, stopped) and OpenAI's tool_calls
// deltas (the first piece names the call, later ones add to its
// arguments, the choice's finish ends them). Both become
//   {"type":"tool_use_start","index","id","name"}
//   {"type":"tool_use_delta","index","json"}
//   {"type":"tool_use_stop","index","id","name","input"}
// A call that cannot be read (no id or name, arguments that are not a JSON
// object) ends the decoding with a failure instead of being dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace gateway {

using EventSink = std::function<void(const base::json& event)>;

// Why the model stopped, in one vocabulary: "tool_use" when it waits for
// the results of its tool calls (Anthropic "tool_use", OpenAI
// "tool_calls"); other reasons as the provider named them.
std::string normalise_stop_reason(std::string_view reason);

// Turns event blocks (the text between blank-line separators) into
// StreamEvents; keeps the tool calls in progress between blocks.
class EventDecoder {
 public:
  EventDecoder(std::optional<std::string> request_id, EventSink sink)
      : request_id_(std::move(request_id)), sink_(std::move(sink)) {}

  // One block: its "data: " lines become StreamEvent messages, in order.
  // Nothing is sent once the decoding has failed.
  void block(std::string_view block);
  // The answer has ended: calls still open are closed (or fail).
  void finish();

  // Why the decoding stopped (a malformed tool call), if it did.
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<std::string>& stop_reason() const { return stop_reason_; }

  // Bounds that keep a misbehaving server from growing the decoder.
  static constexpr size_t kMaxOpenCalls = 64;
  static constexpr size_t kMaxArgumentBytes = 1 << 20;

 private:
  struct OpenCall {
    std::string id, name, arguments;
  };
  void payload(std::string_view payload);
  bool anthropic_event(const base::json& v, std::string_view raw);
  bool openai_chunk(const base::json& v);
  void choices(const base::json& obj);
  void start_call(int64_t index, const base::json* id, const base::json* name);
  void add_arguments(int64_t index, const base::json& piece);
  void stop_call(int64_t index);
  void stop_all_calls();
  void fail(std::string why);
  void send(base::json event);

  std::optional<std::string> request_id_;
  EventSink sink_;
  std::map<int64_t, OpenCall> calls_;
  std::optional<std::string> failure_;
  std::optional<std::string> stop_reason_;
};

// Handles one block with a decoder of its own (no state carried over).
void handle_block(std::string_view block, const std::optional<std::string>& request_id,
                  const EventSink& sink);

// Splits decoded text into blocks on "\n\n" or "\r\n\r\n" and hands each to
// the decoder. Text after the last separator stays buffered; it is dropped
// at the end.
class SseParser {
 public:
  SseParser(std::optional<std::string> request_id, EventSink sink)
      : decoder_(std::move(request_id), std::move(sink)) {}
  void push(std::string_view bytes);
  // The body has ended.
  void finish() { decoder_.finish(); }
  size_t buffered() const { return buffer_.size(); }
  const std::optional<std::string>& failure() const { return decoder_.failure(); }
  const std::optional<std::string>& stop_reason() const { return decoder_.stop_reason(); }

 private:
  base::Utf8StreamDecoder utf8_;
  std::string buffer_;
  EventDecoder decoder_;
};

}  // namespace gateway
