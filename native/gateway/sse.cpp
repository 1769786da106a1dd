#include "gateway/sse.hpp"

#include "base/utf8.hpp"

namespace gateway {

namespace {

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

struct Choice {
  const std::string* content = nullptr;
  bool has_finish = false;
};

std::vector<Choice> read_choices(const base::json& obj) {
  std::vector<Choice> out;
  const base::json* arr = member(obj, "choices");
  if (!arr) return out;
  if (!arr->is_array()) throw base::ConvertError("choices");
  for (const auto& c : *arr) {
    if (!c.is_object()) throw base::ConvertError("choice");
    Choice ch;
    if (const base::json* d = opt_object(c, "delta")) ch.content = opt_string(*d, "content");
    ch.has_finish = opt_string(c, "finish_reason") != nullptr;
    out.push_back(ch);
  }
  return out;
}

void send_choices(const std::vector<Choice>& choices, const EventSink& sink) {
  for (const auto& c : choices) {
    if (c.content && !c.content->empty()) sink(base::json{{"type", "delta"}, {"text", *c.content}});
    if (c.has_finish) sink(base::json{{"type", "message_stop"}});
  }
}

// The Anthropic-style event shape, checked as a whole before anything is
// sent, so a payload either matches completely or not at all.
bool try_sse_event(const base::json& v, std::string_view raw,
                   const std::optional<std::string>& request_id, const EventSink& sink) {
  if (!v.is_object()) return false;
  std::string type;
  const std::string* model = nullptr;
  const std::string* delta_type = nullptr;
  const std::string* delta_text = nullptr;
  std::vector<Choice> choices;
  try {
    auto t = v.find("type");
    if (t == v.end() || !t->is_string()) return false;
    type = t->get<std::string>();
    if (const base::json* d = opt_object(v, "delta")) {
      delta_type = opt_string(*d, "type");
      delta_text = opt_string(*d, "text");
    }
    if (const base::json* m = opt_object(v, "message")) model = opt_string(*m, "model");
    choices = read_choices(v);
  } catch (const base::ConvertError&) {
    return false;
  }
  if (type == "error") {
    sink(base::json{{"type", "error"},
                    {"code", "STREAM_ERROR"},
                    {"message", "Stream error: " + std::string(raw)},
                    {"request_id", request_id ? base::json(*request_id) : base::json(nullptr)}});
  } else if (type == "message_stop") {
    sink(base::json{{"type", "message_stop"}});
  } else if (type == "message_start") {
    if (model) sink(base::json{{"type", "message_start"}, {"model", *model}});
  } else if (type == "content_block_delta") {
    if (delta_type && *delta_type == "text_delta" && delta_text) {
      sink(base::json{{"type", "delta"}, {"text", *delta_text}});
    }
  } else {
    send_choices(choices, sink);
  }
  return true;
}

bool try_openai_chunk(const base::json& v, const EventSink& sink) {
  if (!v.is_object()) return false;
  const std::string* model = nullptr;
  std::vector<Choice> choices;
  try {
    model = opt_string(v, "model");
    choices = read_choices(v);
  } catch (const base::ConvertError&) {
    return false;
  }
  if (model) sink(base::json{{"type", "message_start"}, {"model", *model}});
  send_choices(choices, sink);
  return true;
}

}  // namespace

void handle_block(std::string_view block, const std::optional<std::string>& request_id,
                  const EventSink& sink) {
  size_t pos = 0;
  while (pos <= block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? block.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 6 && line.substr(0, 6) == "data: ") {
      std::string_view payload = line.substr(6);
      if (payload == "[DONE]") {
        sink(base::json{{"type", "message_stop"}});
      } else if (auto v = base::parse(payload)) {
        if (!try_sse_event(*v, payload, request_id, sink)) try_openai_chunk(*v, sink);
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

void SseParser::push(std::string_view bytes) {
  buffer_ += decoder_.push(bytes);
  size_t start = 0;
  for (;;) {
    // A block ends at a blank line: "\n\n", or "\r\n\r\n" as some
    // servers and proxies write it.
    size_t lf = buffer_.find("\n\n", start);
    size_t crlf = buffer_.find("\r\n\r\n", start);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      handle_block(std::string_view(buffer_).substr(start, crlf - start), request_id_, sink_);
      start = crlf + 4;
    } else {
      handle_block(std::string_view(buffer_).substr(start, lf - start), request_id_, sink_);
      start = lf + 2;
    }
  }
  buffer_.erase(0, start);
}

}  // namespace gateway
