#pragma once
// Answers to AI requests delivered through the outbox are written into the
// conversation: the user's question (when the request carried it) and then
// the assistant's answer. The answer is kept in the encrypted store until
// both turns are written, so an expired token, a dropped network or a
// backend outage delays it instead of losing it. Messages carry ids chosen
// here, so a retry never writes a turn twice.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/runtime.hpp"
#include "outbox/decisions.hpp"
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
  // The question as the chat stores it, with the id the client gave it.
  std::optional<std::string> user_message_id;
  std::optional<base::json> user_content;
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
Result<AssistantResponse> parse_assistant_response(const std::string& provider,
                                                   const std::string& body);

// One answer waiting to be written.
struct PendingWriteback {
  std::string id;  // the delivered outbox row's id
  OutboxAiMetadata metadata;
  std::string answer;
  std::string answer_message_id;
  uint32_t attempts = 0;
  int64_t expires_at = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes the question (when the metadata has it) and then the answer;
  // a turn already written is left as it is.
  virtual Result<base::Unit> write_turns(const PendingWriteback& w) = 0;

  // Held by flush_writebacks so two flushes never write the same answer.
  std::mutex flush_mu;
};

// Inserts into the backend's desktop_messages table: the user turn with the
// client's id and stored content, then {id, chat_id, content: {plaintext},
// model, provider, role: "assistant", sender_id: null}.
class SupabaseResponseWriter final : public ResponseWriter {
 public:
  SupabaseResponseWriter(std::shared_ptr<base::HttpClient> client,
                         std::shared_ptr<OutboxState> state, SendLimits limits = {})
      : client_(std::move(client)), state_(std::move(state)), limits_(limits) {}
  Result<base::Unit> write_turns(const PendingWriteback& w) override;

 private:
  Result<base::Unit> insert(const base::json& row, const std::string& what);

  std::shared_ptr<base::HttpClient> client_;
  std::shared_ptr<OutboxState> state_;
  SendLimits limits_;
};

inline constexpr const char* kDrainLogTarget = "brindlecot_desktop_lib::outbox::drain";
// How long an unwritten answer is kept.
inline constexpr int64_t kWritebackLifetimeMs = 7LL * 24 * 3'600'000;

// Keeps the answer of a delivered ai row for writing. Nothing is kept for a
// row without usable metadata (silently) or with an unreadable answer
// (logged). Recording the same row twice keeps the first.
Result<bool> record_writeback(OutboxState& state, const std::string& row_id,
                              const std::optional<std::string>& metadata, const std::string& body,
                              int64_t now_ms,
                              base::RandomSource& random = base::OsRandom::instance());

// Writes every due answer of the current account, oldest first. A written
// one is removed; a failed one is retried later with the outbox's back-off
// (logged); one past its lifetime is dropped (logged). Returns how many
// were written.
Result<size_t> flush_writebacks(OutboxState& state, ResponseWriter& writer, int64_t now_ms,
                                base::RandomSource& random = base::OsRandom::instance());

// Answers waiting, for diagnostics and tests.
Result<std::vector<PendingWriteback>> pending_writebacks(OutboxState& state);

// Flushes every few seconds until stopped.
void run_writeback_loop(std::stop_token stop, const std::shared_ptr<OutboxState>& state,
                        const std::shared_ptr<ResponseWriter>& writer,
                        std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace outbox
