#include "gateway/sse.hpp"

namespace gateway {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte starts (0: invalid lead), and the
// allowed range of the second byte.
struct Lead {
  int len;
  unsigned char lo, hi;
};

Lead classify(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Decodes `in` into `out`. With `hold_tail`, an incomplete but so far valid
// sequence at the end is returned instead of replaced.
std::string decode(std::string_view in, std::string& out, bool hold_tail) {
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      // Fast path for runs of ASCII.
      size_t j = i;
      while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    Lead lead = classify(b);
    if (lead.len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    bool bad = false;
    while (k < static_cast<size_t>(lead.len)) {
      if (i + k >= in.size()) {
        if (hold_tail) return std::string(in.substr(i));
        bad = true;
        break;
      }
      auto c = static_cast<unsigned char>(in[i + k]);
      unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
      if (c < lo || c > hi) {
        bad = true;
        break;
      }
      ++k;
    }
    if (bad) {
      out.append(kReplacement);
      i += k;  // the maximal subpart; the offending byte starts over
      continue;
    }
    out.append(in.substr(i, k));
    i += k;
  }
  return {};
}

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
bool try_sse_event(const base::json& v, std::string_view raw, const std::optional<std::string>& request_id,
                   const EventSink& sink) {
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

std::string Utf8StreamDecoder::push(std::string_view bytes) {
  std::string input = std::move(held_);
  input.append(bytes);
  std::string out;
  held_ = decode(input, out, /*hold_tail=*/true);
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  decode(bytes, out, /*hold_tail=*/false);
  return out;
}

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
    size_t sep = buffer_.find("\n\n", start);
    if (sep == std::string::npos) break;
    handle_block(std::string_view(buffer_).substr(start, sep - start), request_id_, sink_);
    start = sep + 2;
  }
  buffer_.erase(0, start);
}

}  // namespace gateway
