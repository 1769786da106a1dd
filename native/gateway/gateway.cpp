/*
 * Talks to a model gateway that speaks two dialects, OpenAI's and Anthropic's, and exposes this as
 * commands for the page. A request arrives as JSON, is checked and parsed into a StreamRequest,
 * then rewritten into the provider's body and headers. The streamed answer passes through an SSE
 * parser whose events go out on a channel, while the call itself returns the metadata or an error.
 * ActiveStreams shares a stop flag between a running stream and the commands that cancel it. Model
 * listing and a health check use plain requests beside this path.
 */
#include "gateway/gateway.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "gateway/sse.hpp"

namespace gateway {

using common::AppError;

namespace {

// Borrows the lookup of HttpResponse by wrapping the headers in an empty one. A value with
// anything but visible ASCII counts as a missing header.
std::optional<std::string> visible_header(const base::HeaderList& headers, std::string_view name) {
  base::HttpResponse r;
  r.headers = headers;
  auto v = r.header(name);
  if (!v || !base::is_visible_ascii(*v)) return std::nullopt;
  return v;
}

base::json opt_json(const std::optional<std::string>& s) {
  return s ? base::json(*s) : base::json(nullptr);
}

}  // namespace

namespace {

// Merges text deltas that are still waiting in a channel, so a slow reader gets fewer and longer
// messages. It keeps no state, which is why one instance can serve all channels.
class TextDeltaJoiner final : public shell::MessageJoiner {
 public:
  bool joinable(const base::json& m) const override {
    // Exactly two members are required because join() carries over only the text: a delta with a
    // further field would lose it.
    if (!m.is_object() || m.size() != 2) return false;
    auto type = m.find("type");
    auto text = m.find("text");
    return type != m.end() && text != m.end() && *type == "delta" && text->is_string();
  }
  // Both messages must have passed joinable(), as get_ref throws on a non-string. The later text
  // goes behind the waiting one: "Hel" and "lo" become "Hello".
  void join(base::json& waiting, const base::json& next) const override {
    waiting["text"].get_ref<std::string&>() += next["text"].get_ref<const std::string&>();
  }
};

}  // namespace

std::shared_ptr<const shell::MessageJoiner> text_delta_joiner() {
  // Built once on first use; initialisation of a function-local static is thread-safe.
  static const auto joiner = std::make_shared<const TextDeltaJoiner>();
  return joiner;
}

std::optional<int64_t> retry_after_seconds(const std::optional<std::string>& header) {
  // Only the delay-seconds form; a date is ignored (the client's own
  // schedule applies). Capped at an hour.
  if (!header || header->empty() || header->size() > 9) return std::nullopt;
  // At most nine digits get here, so the sum stays below 1,000,000,000 and cannot overflow. "120"
  // gives 120 and "7200" is cut to 3600, while "-5" or "1.5" gives nothing because of the
  // non-digit.
  int64_t n = 0;
  for (char c : *header) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::min<int64_t>(n, 3600);
}

namespace {

// Compared as exact text, so "image/jpg" or an upper-case spelling is refused.
const std::set<std::string, std::less<>> kImageTypes = {"image/png", "image/jpeg", "image/webp",
                                                        "image/gif"};

// The content of a message: a text, or a list of parts. Images and tool
// results come from the user's side, tool calls from the model's.
base::json message_content(const base::json& m, const std::string& role) {
  auto content = base::field<base::json>(m, "content");
  // An empty text is accepted, whereas an empty list is refused below.
  if (content.is_string()) return content;
  if (!content.is_array() || content.empty())
    throw base::ConvertError("content must be a text or a list of parts");
  // The functions that build the provider's form read these fields with at() and do not check
  // again, so a new kind of part needs its checks here first.
  for (const auto& part : content) {
    base::require_object(part, "ContentPart");
    const auto type = base::field<std::string>(part, "type");
    if (type == "text") {
      (void)base::field<std::string>(part, "text");
    } else if (type == "image") {
      if (!kImageTypes.contains(base::field<std::string>(part, "media_type")))
        throw base::ConvertError("an image part must be PNG, JPEG, WebP or GIF");
      (void)base::field<std::string>(part, "data");
    } else if (type == "tool_use") {
      if (role != "assistant")
        throw base::ConvertError("a tool_use part belongs to an assistant message");
      if (base::field<std::string>(part, "id").empty() ||
          base::field<std::string>(part, "name").empty())
        throw base::ConvertError("a tool_use part needs an id and a name");
      if (!base::field<base::json>(part, "input").is_object())
        throw base::ConvertError("the input of a tool_use part must be an object");
    } else if (type == "tool_result") {
      if (role != "user") throw base::ConvertError("a tool_result part belongs to a user message");
      if (base::field<std::string>(part, "tool_use_id").empty())
        throw base::ConvertError("a tool_result part needs the tool_use_id it answers");
      (void)base::field<std::string>(part, "content");
      (void)base::optional_field<bool>(part, "is_error");
    } else {
      // Unknown types must stop here, because provider_content() takes whatever is not a text,
      // tool call or tool result for an image.
      throw base::ConvertError("unknown content part type `" + type + "`");
    }
  }
  return content;
}

bool is_part(const base::json& part, const char* type) {
  return part.at("type") == type;
}

// The parts in the Anthropic form, or OpenAI's text and image parts (its
// tool calls and results are messages of their own, see below).
base::json provider_content(const base::json& content, bool openai) {
  if (content.is_string()) return content;
  base::json out = base::json::array();
  for (const auto& part : content) {
    if (is_part(part, "text")) {
      out.push_back({{"text", part.at("text")}, {"type", "text"}});
    } else if (is_part(part, "tool_use")) {
      out.push_back({{"id", part.at("id")},
                     {"input", part.at("input")},
                     {"name", part.at("name")},
                     {"type", "tool_use"}});
    } else if (is_part(part, "tool_result")) {
      base::json result{{"content", part.at("content")}};
      // Sent only when true; a missing flag and an explicit false give the same body.
      if (part.value("is_error", false)) result["is_error"] = true;
      result["tool_use_id"] = part.at("tool_use_id");
      result["type"] = "tool_result";
      out.push_back(std::move(result));
    } else if (openai) {
      // OpenAI takes inline images as a data URL: type "image/png" with data "AAAA" becomes
      // "data:image/png;base64,AAAA". Anthropic's form below keeps the two apart.
      const std::string url = "data:" + part.at("media_type").get<std::string>() + ";base64," +
                              part.at("data").get<std::string>();
      out.push_back({{"image_url", {{"url", url}}}, {"type", "image_url"}});
    } else {
      out.push_back(
          {{"source",
            {{"data", part.at("data")}, {"media_type", part.at("media_type")}, {"type", "base64"}}},
           {"type", "image"}});
    }
  }
  return out;
}

bool has_part(const base::json& content, const char* type) {
  // Content that is a plain text has no parts, and iterating it as a list would be wrong.
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(),
                     [&](const base::json& p) { return is_part(p, type); });
}

// One message in OpenAI's form, which may take several: an answer's tool
// calls go in `tool_calls` beside its text, and each tool result is a
// message of the "tool" role (the rest of that user turn follows it).
void push_openai_messages(base::json& out, const Message& m) {
  if (m.role == "assistant" && has_part(m.content, "tool_use")) {
    std::string text;
    base::json calls = base::json::array();
    for (const auto& part : m.content) {
      // Text parts are joined without a separator, since the message has a single content string
      // beside its calls.
      if (is_part(part, "text")) text += part.at("text").get<std::string>();
      if (!is_part(part, "tool_use")) continue;
      // OpenAI expects the arguments as JSON text, not as an object, so the input {"q":1} is sent
      // as the string "{\"q\":1}".
      calls.push_back(
          {{"function", {{"arguments", base::dump(part.at("input"))}, {"name", part.at("name")}}},
           {"id", part.at("id")},
           {"type", "function"}});
    }
    // An answer made of tool calls alone has null as its content rather than an empty text.
    out.push_back({{"content", text.empty() ? base::json(nullptr) : base::json(text)},
                   {"role", "assistant"},
                   {"tool_calls", std::move(calls)}});
    return;
  }
  // Results are pushed at once and the other parts held back, as OpenAI wants tool messages
  // directly after the calls they answer. A turn of text, result A, result B becomes tool A, tool
  // B, then a user message with the text.
  if (has_part(m.content, "tool_result")) {
    base::json rest = base::json::array();
    for (const auto& part : m.content) {
      if (is_part(part, "tool_result")) {
        out.push_back({{"content", part.at("content")},
                       {"role", "tool"},
                       {"tool_call_id", part.at("tool_use_id")}});
      } else {
        rest.push_back(part);
      }
    }
    // A turn of results alone adds no further message, which would have an empty content list.
    if (!rest.empty()) out.push_back({{"content", provider_content(rest, true)}, {"role", m.role}});
    return;
  }
  out.push_back({{"content", provider_content(m.content, true)}, {"role", m.role}});
}

ToolSpec parse_tool(const base::json& t) {
  base::require_object(t, "Tool");
  ToolSpec spec;
  spec.name = base::field<std::string>(t, "name");
  if (spec.name.empty()) throw base::ConvertError("a tool needs a name");
  spec.description = base::optional_field<std::string>(t, "description").value_or("");
  // A tool without a schema skips this block and still gets the type "object" below.
  if (auto schema = base::optional_field<base::json>(t, "inputSchema")) {
    if (!schema->is_object())
      throw base::ConvertError("the inputSchema of a tool must be an object");
    spec.input_schema = std::move(*schema);
  }
  // Both providers want an object schema; a hub may leave the type out.
  if (!spec.input_schema.contains("type")) spec.input_schema["type"] = "object";
  return spec;
}

}  // namespace

// Throws at the first field that is missing or malformed, so a caller never sees a half-filled
// request.
StreamRequest parse_stream_request(const base::json& v) {
  base::require_object(v, "StreamRequest");
  StreamRequest r;
  r.api_key = base::field<std::string>(v, "apiKey");
  const auto msgs = base::field<base::json>(v, "messages");
  if (!msgs.is_array()) base::throw_invalid_type(msgs, "a sequence");
  for (const auto& m : msgs) {
    base::require_object(m, "Message");
    auto role = base::field<std::string>(m, "role");
    // Read before the push below, which moves `role` away; message_content() needs it to decide
    // which parts are allowed.
    auto content = message_content(m, role);
    r.messages.push_back({std::move(role), std::move(content)});
  }
  r.model = base::field<std::string>(v, "model");
  r.max_tokens = base::optional_field<uint64_t>(v, "maxTokens");
  r.anthropic_token = base::optional_field<std::string>(v, "anthropicToken");
  r.provider = base::optional_field<std::string>(v, "provider");
  r.account_id = base::optional_field<std::string>(v, "accountId");
  if (auto tools = base::optional_field<base::json>(v, "tools")) {
    if (!tools->is_array()) base::throw_invalid_type(*tools, "a sequence");
    for (const auto& t : *tools) r.tools.push_back(parse_tool(t));
  }
  r.tool_choice = base::optional_field<std::string>(v, "toolChoice");
  // An absent choice is kept as absent here and becomes "auto" when the body is built.
  if (r.tool_choice && *r.tool_choice != "auto" && *r.tool_choice != "none")
    throw base::ConvertError("toolChoice must be \"auto\" or \"none\"");
  return r;
}

// The four keys are present in every answer, with null for what the gateway did not send or the
// stream did not reach.
base::json CompletionMeta::to_json() const {
  return base::json{{"request_id", opt_json(request_id)},
                    {"rate_limit_remaining", opt_json(rate_limit_remaining)},
                    {"rate_limit_total", opt_json(rate_limit_total)},
                    {"stop_reason", opt_json(stop_reason)}};
}

std::string build_request_body(const StreamRequest& r) {
  base::json body;
  body["max_tokens"] = r.max_tokens.value_or(4096);
  body["messages"] = base::json::array();
  for (const auto& m : r.messages) {
    // One message may become several in OpenAI's form, so the helper appends to the list itself
    // instead of returning an element.
    if (r.openai()) {
      push_openai_messages(body["messages"], m);
    } else {
      body["messages"].push_back(
          {{"content", provider_content(m.content, false)}, {"role", m.role}});
    }
  }
  body["model"] = r.model;
  body["stream"] = true;
  // The choice is left out along with the tools, since a tool choice without tools is refused by
  // OpenAI. "none" is sent as the bare text there and as {"type":"none"} in Anthropic's form.
  if (!r.tools.empty()) {
    const std::string choice = r.tool_choice.value_or("auto");
    body["tool_choice"] = r.openai() ? base::json(choice) : base::json{{"type", choice}};
    body["tools"] = base::json::array();
    for (const auto& t : r.tools) {
      if (r.openai()) {
        body["tools"].push_back(
            {{"function",
              {{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
             {"type", "function"}});
      } else {
        body["tools"].push_back(
            {{"description", t.description}, {"input_schema", t.input_schema}, {"name", t.name}});
      }
    }
  }
  return base::dump(body);
}

// The headers every gateway call carries: the client version and the
// credentials, in the form of the endpoint's dialect (every provider but
// "openai" is reached through the Anthropic-form endpoints).
void add_gateway_headers(base::HttpRequest& req, const Settings& s, bool anthropic_dialect,
                         const std::optional<std::string>& account_id, const std::string& api_key,
                         const std::optional<std::string>& anthropic_token) {
  req.headers.emplace_back("X-Desktop-Version", s.version);
  if (account_id) req.headers.emplace_back("X-Account-Id", *account_id);
  if (anthropic_dialect) req.headers.emplace_back("anthropic-version", "2023-06-01");
  // A user's own token takes the Authorization header, so the gateway key moves to x-api-key. With
  // key K and token T this sends "x-api-key: K" and "Authorization: Bearer T"; without a token it
  // is just "Authorization: Bearer K".
  if (anthropic_token) {
    req.headers.emplace_back("x-api-key", api_key);
    req.headers.emplace_back("Authorization", "Bearer " + *anthropic_token);
    if (anthropic_dialect) req.headers.emplace_back("anthropic-beta", "oauth-2025-04-20");
  } else {
    req.headers.emplace_back("Authorization", "Bearer " + api_key);
  }
}

// Path, headers and body must agree on the dialect, so all three follow r.openai(). Timeouts and
// the cancel flag are left to the caller.
base::HttpRequest build_stream_request(const Settings& s, const StreamRequest& r) {
  base::HttpRequest req;
  req.method = "POST";
  req.url =
      s.gateway_base_url + (r.openai() ? "/openai/v1/chat/completions" : "/anthropic/v1/messages");
  req.headers.emplace_back("Content-Type", "application/json");
  add_gateway_headers(req, s, !r.openai(), r.account_id, r.api_key, r.anthropic_token);
  req.body = build_request_body(r);
  return req;
}

// Registers a run and returns its stop flag, which may already be set: after stop_all(), or when
// the cancel overtook the start. The caller has to pass the same flag to end().
ActiveStreams::Flag ActiveStreams::begin(const std::string& channel_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  if (closed_) flag->store(true);
  if (auto early = std::find(early_.begin(), early_.end(), channel_id); early != early_.end()) {
    // A remembered cancel is used up by one stream, so a later one under the same id starts
    // normally.
    early_.erase(early);
    flag->store(true);
  }
  running_.emplace(channel_id, flag);
  return flag;
}

// An id can have several runs at once, so the entry is found by the identity of its flag. Erasing
// by id alone would leave the other runs beyond the reach of cancel().
void ActiveStreams::end(const std::string& channel_id, const Flag& flag) {
  std::lock_guard lk(mu_);
  auto [first, last] = running_.equal_range(channel_id);
  for (auto it = first; it != last; ++it) {
    if (it->second == flag) {
      running_.erase(it);
      return;
    }
  }
}

// Returns true if at least one running stream was told to stop, and false if the cancel was only
// remembered.
bool ActiveStreams::cancel(const std::string& channel_id) {
  std::lock_guard lk(mu_);
  auto [first, last] = running_.equal_range(channel_id);
  for (auto it = first; it != last; ++it) it->second->store(true);
  if (first != last) return true;
  // The stream may not have begun yet (the two calls race over the
  // bridge): the cancel waits for it.
  if (std::find(early_.begin(), early_.end(), channel_id) == early_.end()) {
    // A cancel that comes after its stream has ended also lands in this list and may never be used
    // up, so the oldest is dropped to keep the list bounded.
    if (early_.size() >= kEarlyCancelsKept) early_.pop_front();
    early_.push_back(channel_id);
  }
  return false;
}

void ActiveStreams::stop_all() {
  std::lock_guard lk(mu_);
  // Set under the same lock that begin() takes: a stream is either already registered and flagged
  // below, or sees closed_ and starts stopped.
  closed_ = true;
  for (auto& [id, flag] : running_) flag->store(true);
}

// Runs one exchange and returns when it is over; `send` is called along the way. A stop is no
// error: it returns the metadata gathered so far, without a stop_reason. A failed status, a broken
// transfer and a malformed tool call are errors, even if parts of the answer have already been
// sent.
base::Result<CompletionMeta, AppError> send_message_stream(
    const Settings& s, const StreamRequest& r, const std::function<void(const base::json&)>& send,
    const std::atomic<bool>* stop) {
  CompletionMeta meta;
  // Stopped before it began: nothing is asked.
  if (stop && stop->load()) return meta;
  base::HttpClient client;
  long status = 0;
  std::optional<int64_t> retry_after;
  bool head_seen = false;
  std::string error_body;
  // Filled in on_head, and only for a status that is not a failure. Code that uses it must rule
  // out the failed status first, as on_chunk does.
  std::optional<SseParser> parser;

  base::HttpClient::StreamHandlers h;
  h.on_head = [&](long st, const base::HeaderList& headers) {
    head_seen = true;
    status = st;
    meta.request_id = visible_header(headers, "x-request-id");
    meta.rate_limit_remaining = visible_header(headers, "x-ratelimit-remaining");
    meta.rate_limit_total = visible_header(headers, "x-ratelimit-limit");
    retry_after = retry_after_seconds(visible_header(headers, "retry-after"));
    if (auto warning = visible_header(headers, "x-brindlecot-warning")) {
      // Goes out before the parser exists, so a warning precedes any text of the answer.
      send(base::json{{"type", "warning"}, {"text", *warning}});
    }
    if (!base::http_failed(status))
      parser.emplace(meta.request_id, [&send](const base::json& e) { send(e); });
  };
  h.on_chunk = [&](std::string_view chunk) {
    if (stop && stop->load()) return false;
    if (base::http_failed(status)) {
      // Collected as raw bytes and decoded once at the end, since a chunk may break off in the
      // middle of a multi-byte character.
      error_body.append(chunk);
      return true;
    }
    parser->push(chunk);
    // Returning false ends the transfer, so nothing more is read after a tool call that could not
    // be understood.
    return !parser->failure();
  };
  auto req = build_stream_request(s, r);
  req.connect_timeout = s.connect_timeout;
  req.stall_timeout = s.stream_stall;
  // The client gets the same flag as on_chunk and reports such a stop as err->cancelled, which is
  // handled after the transfer.
  req.cancel = stop;
  auto err = client.stream(req, h);
  // Checked before `err`, because on_chunk itself broke off the transfer in this case and the
  // result must not pass for a cancel or a read error.
  if (parser && parser->failure()) {
    // A tool call the model could not be understood in ends the answer.
    return base::fail(
        AppError::api(status, "MALFORMED_TOOL_CALL", *parser->failure(), meta.request_id));
  }
  // Stopped by the caller: the answer ends with what has arrived.
  if ((err && err->cancelled) || (stop && stop->load() && !base::http_failed(status))) return meta;

  // Must come before the status checks: without a head, `status` is still 0 and the parser was
  // never created.
  if (!head_seen) return base::fail(AppError::network(err ? err->message : "no response"));
  if (base::http_failed(status)) {
    // A body that failed to arrive counts as empty.
    std::string text = err ? std::string() : base::decode_utf8_lossy(error_body);
    // These stand unless the body has the usual error object. A 502 with the body "bad gateway"
    // gives the code HTTP_502 and that text as its message.
    std::string code = "HTTP_" + std::to_string(status);
    std::string message = text;
    if (auto doc = base::parse(text); doc && doc->is_object()) {
      auto e = doc->find("error");
      if (e != doc->end() && e->is_object()) {
        auto t = e->find("type");
        auto m = e->find("message");
        // Both must be texts, so the code and the message are replaced together or not at all.
        if (t != e->end() && t->is_string() && m != e->end() && m->is_string()) {
          code = t->get<std::string>();
          message = m->get<std::string>();
        }
      }
    }
    // The failure is the call's answer (not also a channel message).
    auto error = AppError::api(status, code, message, meta.request_id);
    error.retry_after = retry_after;
    return base::fail(std::move(error));
  }
  // The status was good but the body broke off. Deltas already sent are not taken back; the error
  // tells the caller that the answer is incomplete.
  if (err) return base::fail(AppError::network("Stream read error: " + err->message));
  // The end of the input can itself reveal a broken tool call, so the failure is checked once
  // more, and the stop reason is read only after that.
  parser->finish();
  if (parser->failure())
    return base::fail(
        AppError::api(status, "MALFORMED_TOOL_CALL", *parser->failure(), meta.request_id));
  meta.stop_reason = parser->stop_reason();
  return meta;
}

// The list to show when the gateway gives no usable one: list_models() takes it for a failed
// status, map_models() when no entry is left.
std::vector<ModelInfo> default_models(const std::string& provider) {
  if (provider == "openai") {
    return {{"gpt-4o", "GPT-4o", "model"},
            {"gpt-4o-mini", "GPT-4o Mini", "model"},
            {"gpt-4-turbo", "GPT-4 Turbo", "model"}};
  }
  return {{"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "model"},
          {"claude-opus-4-5-20250929", "Claude Opus 4.5", "model"},
          {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "model"}};
}

// One malformed entry rejects the whole response; entries of another type are merely skipped. An
// empty list is no error and yields the default models.
base::Result<std::vector<ModelInfo>, AppError> map_models(const std::string& body,
                                                          const std::string& provider) {
  const auto parse_failed = [] {
    return base::fail(AppError::network("Failed to parse models response"));
  };
  auto doc = base::parse(body);
  if (!doc || !doc->is_object()) return parse_failed();
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return parse_failed();
  std::vector<ModelInfo> kept;
  for (const auto& e : *data) {
    if (!e.is_object()) return parse_failed();
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return parse_failed();
    // Tells three cases apart: a missing or null field gives an empty text, which is filled in
    // later, a text gives itself, and any other type gives nullopt and fails the response.
    auto text_of = [&](const char* name) -> std::optional<std::string> {
      auto it = e.find(name);
      if (it == e.end() || it->is_null()) return std::string();
      if (!it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto display = text_of("display_name");
    auto type = text_of("type");
    if (!display || !type) return parse_failed();
    // Outside OpenAI an entry must say "model" outright, so one without a type is skipped. OpenAI
    // entries are kept whatever their type, and an empty one is filled in as "model" below.
    if (*type != "model" && provider != "openai") continue;
    kept.push_back({id->get<std::string>(), display->empty() ? id->get<std::string>() : *display,
                    type->empty() ? "model" : *type});
  }
  if (kept.empty()) return default_models(provider);
  // Compares bytes, so upper case sorts before lower case. Entries with equal names keep the order
  // in which the gateway listed them.
  std::stable_sort(kept.begin(), kept.end(), [](const ModelInfo& a, const ModelInfo& b) {
    return a.display_name < b.display_name;
  });
  return kept;
}

base::Result<std::vector<ModelInfo>, AppError> list_models(
    const Settings& s, const std::string& api_key,
    const std::optional<std::string>& anthropic_token, const std::string& provider) {
  base::HttpRequest req;
  req.url =
      s.gateway_base_url + (provider == "openai" ? "/openai/v1/models" : "/anthropic/v1/models");
  // Listing models is not tied to an account, so no account header is sent.
  add_gateway_headers(req, s, provider != "openai", std::nullopt, api_key, anthropic_token);
  req.connect_timeout = s.connect_timeout;
  // Limits the whole exchange, which suits a short list; a streamed answer has a stall limit
  // instead, as it may rightly take long.
  req.total_timeout = s.models_timeout;
  base::HttpClient client;
  auto [resp, err] = client.send(req);
  if (err) {
    // A body that breaks off after the status arrived is a read failure.
    return base::fail(AppError::network(err->message));
  }
  // A status without success is not reported as an error: the caller gets the default models and
  // cannot tell them from a real list.
  if (!base::http_succeeded(resp->status)) return default_models(provider);
  return map_models(resp->body, provider);
}

Health check_connection(const Settings& s) {
  base::HttpClient client;
  base::HttpRequest req;
  req.url = s.web_service_url + "/api/health";
  // Connecting may not take longer than the whole check: with limits of 10 s and 3 s, the
  // connection gets 3 s.
  req.connect_timeout = std::min(s.connect_timeout, s.health_timeout);
  req.total_timeout = s.health_timeout;
  Health h;
  // A steady clock, so a change of the system time during the request cannot distort the latency,
  // which is filled in for failures too.
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = client.send_head_only(req);
  h.latency_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
  // Without a response there is no status to judge, so this comes first. On success `error` stays
  // unset and becomes null in the JSON.
  if (!resp) {
    h.error = "Connection failed: " + err->message;
  } else if (!base::http_failed(resp->status)) {
    h.connected = true;
  } else {
    h.error = "Platform returned HTTP " + std::to_string(resp->status);
  }
  return h;
}

base::json Health::to_json() const {
  return base::json{
      {"connected", connected}, {"latency_ms", latency_ms}, {"error", opt_json(error)}};
}

// Each handler holds its own copy of the settings, so later changes by the caller do not reach it.
// `streams` is shared, since a cancel must find the flags that the stream command registered.
void register_commands(shell::Dispatcher& d, Settings settings,
                       std::shared_ptr<ActiveStreams> streams) {
  using shell::ChannelArg;
  using shell::Optional;
  using shell::Required;
  d.add(
      "send_message_stream",
      [settings, streams](StreamRequest r,
                          std::shared_ptr<shell::Channel> channel) -> shell::Outcome {
        // Set before the first message can be sent, so all waiting text deltas can be joined.
        channel->join_waiting(text_delta_joiner());
        auto stop = streams->begin(channel->id());
        // A channel that can no longer deliver (the page is gone) ends the read.
        auto meta = send_message_stream(
            settings, r,
            [&channel, &stop](const base::json& m) {
              // The flag is the one a cancel sets, so a lost page ends the stream the same way, at
              // the latest with the next chunk.
              if (!channel->send(m)) stop->store(true);
            },
            stop.get());
        // Comes before the result is examined, so the run is unregistered after a failure as well
        // as after a success.
        streams->end(channel->id(), stop);
        if (!meta) return shell::err(meta.error().to_json());
        return shell::ok(meta->to_json());
      },
      Required<StreamRequest>{"request"}, ChannelArg{"onEvent"});
  // Answers whether a running stream was found; false is no failure, since the cancel is then kept
  // for a stream that has yet to begin.
  d.add(
      "cancel_message_stream",
      [streams](std::string channel_id) { return shell::ok(streams->cancel(channel_id)); },
      Required<std::string>{"channelId"});
  d.add(
      "list_models",
      [settings](std::string api_key, std::optional<std::string> token,
                 std::optional<std::string> provider) -> shell::Outcome {
        // A request that names no provider is served in Anthropic's form.
        auto models = list_models(settings, api_key, token, provider.value_or("anthropic"));
        if (!models) return shell::err(models.error().to_json());
        base::json out = base::json::array();
        for (const auto& m : *models) {
          out.push_back({{"id", m.id}, {"display_name", m.display_name}, {"type", m.type}});
        }
        return shell::ok(out);
      },
      Required<std::string>{"apiKey"}, Optional<std::string>{"anthropicToken"},
      Optional<std::string>{"provider"});
  // The key must be present in the call although the handler leaves it unnamed, because it is
  // declared as Required.
  d.add(
      "check_connection",
      [settings](std::string /*api_key: accepted, never sent*/) {
        return shell::ok(check_connection(settings).to_json());
      },
      Required<std::string>{"apiKey"});
}

}  // namespace gateway
