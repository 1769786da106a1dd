#pragma once
// Answers to AI requests delivered through the outbox are parsed and
// written into the conversation as assistant messages. Best effort: the
// row is already delivered; failures are only logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http.hpp"
#include "outbox/state.hpp"
#include "outbox/transports.hpp"

namespace outbox {

struct OutboxAiMetadata {
  std::string chat_id;
  std::string provider;
  std::string model;
  std::string account_id;
  std::optional<std::string> sender_id;
  std::optional<bool> is_team_chat;
};

// Nullopt when the text is not JSON, lacks a required member or has a
// member of the wrong type.
std::optional<OutboxAiMetadata> parse_ai_metadata(const std::string& text);

struct AssistantResponse {
  std::string content;
  std::optional<std::string> model;
  std::optional<int64_t> input_tokens, output_tokens;
};

// "openai": chat-completion form; anything else: the Messages form.
Result<AssistantResponse> parse_assistant_response(const std::string& provider, const std::string& body);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Result<base::Unit> write_assistant_response(const OutboxAiMetadata& metadata, const std::string& content,
                                                      const AssistantResponse& usage) = 0;
};

// Inserts {chat_id, content: {plaintext}, model, provider, role: "assistant",
// sender_id: null} into the backend's desktop_messages table.
class SupabaseResponseWriter final : public ResponseWriter {
 public:
  SupabaseResponseWriter(std::shared_ptr<base::HttpClient> client, std::shared_ptr<OutboxState> state,
                         SendLimits limits = {})
      : client_(std::move(client)), state_(std::move(state)), limits_(limits) {}
  Result<base::Unit> write_assistant_response(const OutboxAiMetadata& metadata, const std::string& content,
                                              const AssistantResponse& usage) override;

 private:
  std::shared_ptr<base::HttpClient> client_;
  std::shared_ptr<OutboxState> state_;
  SendLimits limits_;
};

inline constexpr const char* kDrainLogTarget = "brindlecot_desktop_lib::outbox::drain";

// The worker's write-back of one delivered ai row. Never fails: a bad
// metadata text stops silently, other failures are logged as warnings.
void write_back_delivered_row(ResponseWriter& writer, const std::string& row_id,
                              const std::optional<std::string>& metadata, const std::string& body);

}  // namespace outbox
