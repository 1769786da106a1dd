#include "outbox/writeback.hpp"

#include "base/log.hpp"

namespace outbox {

namespace {

// Member readers that distinguish absent/null from a wrong type.
const base::json* member(const base::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> opt_string(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw base::ConvertError(std::string("invalid type for `") + name + "`, expected a string");
  return v->get<std::string>();
}

std::optional<int64_t> opt_int(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (!v) return std::nullopt;
  return base::FromJson<int64_t>::convert(*v);
}

const base::json* opt_array(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (v && !v->is_array()) base::throw_invalid_type(*v, "a sequence");
  return v;
}

const base::json* opt_object(const base::json& obj, const char* name) {
  const base::json* v = member(obj, name);
  if (v && !v->is_object()) base::throw_invalid_type(*v, std::string("struct ") + name);
  return v;
}

}  // namespace

std::optional<OutboxAiMetadata> parse_ai_metadata(const std::string& text) {
  auto doc = base::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    OutboxAiMetadata m;
    m.chat_id = base::field<std::string>(*doc, "chat_id");
    m.provider = base::field<std::string>(*doc, "provider");
    m.model = base::field<std::string>(*doc, "model");
    m.account_id = base::field<std::string>(*doc, "account_id");
    m.sender_id = base::optional_field<std::string>(*doc, "sender_id");
    m.is_team_chat = base::optional_field<bool>(*doc, "is_team_chat");
    return m;
  } catch (const base::ConvertError&) {
    return std::nullopt;
  }
}

Result<AssistantResponse> parse_assistant_response(const std::string& provider, const std::string& body) {
  const bool openai = provider == "openai";
  const std::string prefix = openai ? "failed to parse OpenAI response: " : "failed to parse Anthropic response: ";
  std::string error;
  auto doc = base::parse(body, &error);
  if (!doc) return base::fail(BdaOutboxError::io(prefix + error));
  try {
    if (!doc->is_object()) base::throw_invalid_type(*doc, openai ? "struct ChatCompletion" : "struct MessagesResponse");
    AssistantResponse r;
    r.model = opt_string(*doc, "model");
    if (const base::json* usage = opt_object(*doc, "usage")) {
      r.input_tokens = opt_int(*usage, openai ? "prompt_tokens" : "input_tokens");
      r.output_tokens = opt_int(*usage, openai ? "completion_tokens" : "output_tokens");
    }
    if (openai) {
      bool first = true;
      if (const base::json* choices = opt_array(*doc, "choices")) {
        for (const auto& c : *choices) {
          if (!c.is_object()) base::throw_invalid_type(c, "struct Choice");
          const base::json* msg = opt_object(c, "message");
          std::optional<std::string> content = msg ? opt_string(*msg, "content") : std::nullopt;
          if (first && content) r.content = *content;
          first = false;
        }
      }
    } else if (const base::json* blocks = opt_array(*doc, "content")) {
      for (const auto& b : *blocks) {
        if (!b.is_object()) base::throw_invalid_type(b, "struct ContentBlock");
        auto type = base::field<std::string>(b, "type");
        auto text = opt_string(b, "text");
        if (type == "text" && text) r.content += *text;
      }
    }
    return r;
  } catch (const base::ConvertError& e) {
    return base::fail(BdaOutboxError::io(prefix + e.what()));
  }
}

Result<base::Unit> SupabaseResponseWriter::write_assistant_response(const OutboxAiMetadata& metadata,
                                                                    const std::string& content,
                                                                    const AssistantResponse&) {
  auto base_url = state_->supabase_url();
  auto token = state_->access_token();
  if (!base_url || !token) return base::fail(BdaOutboxError::no_session_context());
  base::HttpRequest req;
  req.method = "POST";
  req.url = trim_trailing_slashes(*base_url) + "/rest/v1/desktop_messages";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + *token},
                 {"apikey", *token},
                 {"Prefer", "return=minimal"}};
  req.body = base::dump(base::json{{"chat_id", metadata.chat_id},
                                   {"content", {{"plaintext", content}}},
                                   {"model", metadata.model},
                                   {"provider", metadata.provider},
                                   {"role", "assistant"},
                                   {"sender_id", nullptr}});
  req.connect_timeout = limits_.connect;
  req.stall_timeout = limits_.stall;
  auto [resp, err] = client_->send_head_only(req);
  if (!resp) return base::fail(BdaOutboxError::io("response write-back: " + err->message));
  const long status = resp->status;
  if (status < 200 || status > 299) {
    return base::fail(BdaOutboxError::io("response write-back returned " + base::status_with_reason(status)));
  }
  return base::Unit{};
}

void write_back_delivered_row(ResponseWriter& writer, const std::string& row_id,
                              const std::optional<std::string>& metadata, const std::string& body) {
  if (!metadata) return;
  auto meta = parse_ai_metadata(*metadata);
  if (!meta) return;
  auto parsed = parse_assistant_response(meta->provider, body);
  if (!parsed) {
    base::log::warn(kDrainLogTarget, "[outbox] AI response parse failed for " + row_id + ": " + parsed.error().text());
    return;
  }
  auto written = writer.write_assistant_response(*meta, parsed->content, *parsed);
  if (!written) {
    base::log::warn(kDrainLogTarget, "[outbox] AI write-back failed for " + row_id + ": " + written.error().text());
  }
}

}  // namespace outbox
