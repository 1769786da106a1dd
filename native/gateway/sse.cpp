/*
 * Turns the bytes of a streamed model answer into JSON events for one sink. Bytes are decoded to
 * text, buffered and cut into blocks at blank lines; each "data: " line of a block is then tried
 * first as an Anthropic event and, if that does not match, as an OpenAI chunk. Both paths share
 * one table of open tool calls, keyed by index, so a call starts, gathers argument text and is
 * parsed when it stops. The first failure is kept and silences everything after it. After the last
 * push the caller has to call finish, then look at the failure.
 */
#include "gateway/sse.hpp"

#include "base/utf8.hpp"

namespace gateway {

namespace {

// Absent and null count as the same, so a chunk with "finish_reason": null reads as one without
// it. The pointer looks into the object and lives no longer than it does.
const base::json* member(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Optional string member: nullptr when absent or null; throws on other types.
const std::string* opt_string(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (!v) return nullptr;
  if (!v->is_string()) throw base::ConvertError(name);
  return v->get_ptr<const std::string*>();
}

const base::json* opt_object(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (v && !v->is_object()) throw base::ConvertError(name);
  return v;
}

// A block or tool-call index: a small non-negative integer.
std::optional<int64_t> index_of(const base::json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // A value too large for int64_t wraps to a negative number, 18446744073709551615 to -1 for
  // instance, so the range check below turns it away as well.
  const auto i = v->get<int64_t>();
  if (i < 0 || i > 1'000'000) return std::nullopt;
  return i;
}

const std::string* string_of(const base::json* v) {
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Borrowed pointers into the parsed payload, valid only while that payload is alive.
struct Choice {
  const std::string* content = nullptr;
  const base::json* tool_calls = nullptr;  // checked when handled
  const std::string* finish = nullptr;
  bool has_finish = false;
};

// Doubles as a validator: both event shapes call it once and discard the result before sending, so
// a wrong type throws there and not halfway through choices().
std::vector<Choice> read_choices(const base::json& obj) {
  std::vector<Choice> out;
  const base::json* arr = member(obj, "choices");
  if (!arr) return out;
  if (!arr->is_array()) throw base::ConvertError("choices");
  for (const auto& c : *arr) {
    if (!c.is_object()) throw base::ConvertError("choice");
    Choice ch;
    if (const base::json* d = opt_object(c, "delta")) {
      ch.content = opt_string(*d, "content");
      ch.tool_calls = member(*d, "tool_calls");
    }
    ch.finish = opt_string(c, "finish_reason");
    ch.has_finish = ch.finish != nullptr;
    out.push_back(ch);
  }
  return out;
}

base::json opt_json(const std::optional<std::string>& s) {
  return s ? base::json(*s) : base::json(nullptr);
}

}  // namespace

// Only the two OpenAI names for a tool stop are rewritten; a reason such as "length" passes
// through unchanged.
std::string normalise_stop_reason(std::string_view reason) {
  if (reason == "tool_calls" || reason == "function_call") return "tool_use";
  return std::string(reason);
}

void EventDecoder::send(base::json event) {
  if (!failure_) sink_(event);
}

// Keeps the first reason only, since later errors are often just results of it. From here on
// send() drops its events.
void EventDecoder::fail(std::string why) {
  if (!failure_) failure_ = std::move(why);
}

void EventDecoder::start_call(int64_t index, const base::json* id, const base::json* name) {
  const std::string* id_text = string_of(id);
  const std::string* name_text = string_of(name);
  if (!id_text || id_text->empty() || !name_text || name_text->empty())
    return fail("The model started a tool call without an id or a tool name.");
  // An index is free again once its call has stopped, so only two calls open at the same time can
  // clash.
  if (calls_.contains(index)) return fail("The model started two tool calls at one place.");
  if (calls_.size() >= kMaxOpenCalls) return fail("The model started too many tool calls.");
  calls_[index] = {*id_text, *name_text, {}};
  send(base::json{
      {"type", "tool_use_start"}, {"index", index}, {"id", *id_text}, {"name", *name_text}});
}

void EventDecoder::add_arguments(int64_t index, const base::json& piece) {
  auto it = calls_.find(index);
  if (it == calls_.end()) return fail("The model sent tool-call arguments for no tool call.");
  if (!piece.is_string()) return fail("The model's tool-call arguments are not text.");
  const auto& text = piece.get_ref<const std::string&>();
  if (text.empty()) return;
  // The limit covers all pieces of one call together and is tested before appending: a total of
  // exactly 1048576 bytes passes, one more fails.
  if (it->second.arguments.size() + text.size() > kMaxArgumentBytes)
    return fail("The arguments of the model's call of `" + it->second.name + "` are too long.");
  it->second.arguments += text;
  send(base::json{{"type", "tool_use_delta"}, {"index", index}, {"json", text}});
}

void EventDecoder::stop_call(int64_t index) {
  auto it = calls_.find(index);
  // Not an error: content_block_stop also arrives for text blocks, which were never entered in the
  // table.
  if (it == calls_.end()) return;
  // Moved out before the erase, which destroys the entry, because the name and id are still needed
  // for the messages and the event below.
  OpenCall call = std::move(it->second);
  calls_.erase(it);
  base::json input = base::json::object();
  // A tool without parameters may stream no arguments at all; blank text therefore gives the input
  // {} instead of a parse error. Text such as [1] parses but fails the object check.
  if (call.arguments.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::string error;
    auto parsed = base::parse(call.arguments, &error);
    if (!parsed)
      return fail("The model's call of `" + call.name + "` has malformed arguments: " + error);
    if (!parsed->is_object())
      return fail("The model's call of `" + call.name + "` has arguments that are not an object.");
    input = std::move(*parsed);
  }
  send(base::json{{"type", "tool_use_stop"},
                  {"index", index},
                  {"id", call.id},
                  {"name", call.name},
                  {"input", std::move(input)}});
}

// Closes in ascending index order. Each stop_call removes its entry, so the loop ends; a failure
// leaves the rest open and unsent.
void EventDecoder::stop_all_calls() {
  while (!calls_.empty() && !failure_) stop_call(calls_.begin()->first);
}

void EventDecoder::choices(const base::json& obj) {
  for (const auto& c : read_choices(obj)) {
    if (c.content && !c.content->empty()) send(base::json{{"type", "delta"}, {"text", *c.content}});
    if (c.tool_calls) {
      if (!c.tool_calls->is_array()) return fail("The model's tool calls are not a list.");
      // The fallback index is the place within this chunk's list and restarts with each chunk. Two
      // calls without an index become 0 and 1, and a lone piece in the next chunk goes to 0 again.
      int64_t position = 0;
      for (const auto& call : *c.tool_calls) {
        if (!call.is_object()) return fail("The model sent a tool call that is not an object.");
        // Some servers leave the index out when they send one call at a time.
        const base::json* given = member(call, "index");
        auto index = given ? index_of(given) : std::optional<int64_t>(position);
        ++position;
        if (!index) return fail("The model sent a tool call with an unusable index.");
        const base::json* fn = member(call, "function");
        if (fn && !fn->is_object()) return fail("The model sent a tool call without a function.");
        // Only the first piece of a call has to carry an id and name. Later pieces find the index
        // open and just add arguments.
        if (!calls_.contains(*index))
          start_call(*index, member(call, "id"), fn ? member(*fn, "name") : nullptr);
        if (fn) {
          if (const base::json* args = member(*fn, "arguments")) add_arguments(*index, *args);
        }
        if (failure_) return;
      }
    }
    if (c.has_finish) {
      // Calls are closed before message_stop goes out, so the receiver has every complete input by
      // then. If one fails, neither the stop reason nor message_stop is set or sent.
      stop_all_calls();
      if (failure_) return;
      stop_reason_ = normalise_stop_reason(*c.finish);
      send(base::json{{"type", "message_stop"}});
    }
  }
}

// The Anthropic-style event shape, checked as a whole before anything is
// sent, so a payload either matches completely or not at all.
bool EventDecoder::anthropic_event(const base::json& v, std::string_view raw) {
  if (!v.is_object()) return false;
  std::string type;
  const std::string* model = nullptr;
  const std::string* delta_type = nullptr;
  const std::string* delta_text = nullptr;
  const std::string* stop_reason = nullptr;
  const base::json* delta = nullptr;
  const base::json* block = nullptr;
  try {
    auto t = v.find("type");
    if (t == v.end() || !t->is_string()) return false;
    type = t->get<std::string>();
    if ((delta = opt_object(v, "delta"))) {
      delta_type = opt_string(*delta, "type");
      delta_text = opt_string(*delta, "text");
      stop_reason = opt_string(*delta, "stop_reason");
    }
    if (const base::json* m = opt_object(v, "message")) model = opt_string(*m, "model");
    block = opt_object(v, "content_block");
    (void)read_choices(v);
  } catch (const base::ConvertError&) {
    // Nothing has been sent yet, so payload() can still try the same value as an OpenAI chunk.
    return false;
  }
  const auto index = index_of(member(v, "index"));
  if (type == "error") {
    // Passes the server's error on with the raw payload as its text. This does not set the
    // failure, so later lines are still decoded.
    send(base::json{{"type", "error"},
                    {"code", "STREAM_ERROR"},
                    {"message", "Stream error: " + std::string(raw)},
                    {"request_id", opt_json(request_id_)}});
  } else if (type == "message_stop") {
    stop_all_calls();
    send(base::json{{"type", "message_stop"}});
  } else if (type == "message_start") {
    if (model) send(base::json{{"type", "message_start"}, {"model", *model}});
  } else if (type == "content_block_start") {
    const std::string* block_type = block ? string_of(member(*block, "type")) : nullptr;
    if (block_type && *block_type == "tool_use") {
      if (!index) {
        fail("The model started a tool call without an index.");
      } else {
        start_call(*index, member(*block, "id"), member(*block, "name"));
      }
    }
  } else if (type == "content_block_delta") {
    if (delta_type && *delta_type == "text_delta" && delta_text) {
      send(base::json{{"type", "delta"}, {"text", *delta_text}});
    } else if (delta_type && *delta_type == "input_json_delta") {
      // A delta type was read from it, so delta cannot be null here.
      const base::json* piece = member(*delta, "partial_json");
      if (!index || !piece) {
        fail("The model sent tool-call arguments without their place.");
      } else {
        add_arguments(*index, *piece);
      }
    }
  } else if (type == "content_block_stop") {
    if (index) stop_call(*index);
  } else if (type == "message_delta") {
    // Only stored for the caller to read afterwards; no event carries it.
    if (stop_reason) stop_reason_ = normalise_stop_reason(*stop_reason);
  } else {
    // An unknown type is still searched for choices; one without any, such as a ping, sends
    // nothing.
    choices(v);
  }
  return true;
}

bool EventDecoder::openai_chunk(const base::json& v) {
  if (!v.is_object()) return false;
  const std::string* model = nullptr;
  try {
    model = opt_string(v, "model");
    (void)read_choices(v);
  } catch (const base::ConvertError&) {
    return false;
  }
  // Sent for each chunk that names a model, not just the first, so the receiver must accept
  // repeats.
  if (model) send(base::json{{"type", "message_start"}, {"model", *model}});
  choices(v);
  return true;
}

void EventDecoder::payload(std::string_view payload) {
  // Compared before parsing because the marker is not valid JSON. Other text that does not parse
  // is skipped without a failure.
  if (payload == "[DONE]") {
    stop_all_calls();
    send(base::json{{"type", "message_stop"}});
  } else if (auto v = base::parse(payload)) {
    if (!anthropic_event(*v, payload)) openai_chunk(*v);
  }
}

void EventDecoder::block(std::string_view block) {
  size_t pos = 0;
  while (pos <= block.size() && !failure_) {
    size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? block.npos : nl - pos);
    // Lines may end in "\r\n"; with the "\r" left on, "[DONE]\r" would not match the end marker.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 6 && line.substr(0, 6) == "data: ") payload(line.substr(6));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Arguments cut off part way, such as {"a":, fail to parse here and so become a failure. No
// message_stop is added.
void EventDecoder::finish() {
  stop_all_calls();
}

// Calls still open at the end of the block, the failure and the stop reason all vanish with the
// local decoder.
void handle_block(std::string_view block, const std::optional<std::string>& request_id,
                  const EventSink& sink) {
  EventDecoder decoder(request_id, sink);
  decoder.block(block);
}

void SseParser::push(std::string_view bytes) {
  buffer_ += utf8_.push(bytes);
  size_t start = 0;
  for (;;) {
    // A block ends at a blank line: "\n\n", or "\r\n\r\n" as some
    // servers and proxies write it.
    size_t lf = buffer_.find("\n\n", start);
    size_t crlf = buffer_.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    // The nearer separator wins. In "a\r\n\r\nb\n\n" the first is at 1 and the other at 6, so "a"
    // is handed over and the search resumes at 5.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      decoder_.block(std::string_view(buffer_).substr(start, crlf - start));
      start = crlf + 4;
    } else {
      decoder_.block(std::string_view(buffer_).substr(start, lf - start));
      start = lf + 2;
    }
  }
  // Erased once, after the loop, as start and the views handed out refer to the unshifted buffer.
  // From "data: a\n\ndata: b" the last 7 bytes stay, so a separator split between two pushes is
  // still found.
  buffer_.erase(0, start);
}

}  // namespace gateway
