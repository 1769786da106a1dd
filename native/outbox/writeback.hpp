#pragma once
// The durable writer of chat turns. Two kinds of work wait in the encrypted
// store until written into their conversation, so an expired token, a
// dropped network, a backend outage or a restart delays them instead of
// losing them:
//  - answers to AI requests delivered through the outbox: the user's
//    question (when the request carried it) and then the assistant's
//    answer, with ids chosen here;
//  - turns the web client hands over while it streams an answer (the
//    question, the answer, a partial answer after Stop), in the form the
//    chat stores them and with the client's ids, written in the order
//    they were handed over, one chat's turns never overtaking each other.
// Ids make every write idempotent: a retry never writes a turn twice.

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
  // The turn the question (or, without a question, the answer) replaces:
  // the backend keeps the old one as an earlier version.
  std::optional<std::string> replaces;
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

// How one row's write ended: refused means the backend will never take
// it (a 4xx other than an expired token, a timeout or rate limiting).
struct RowWrite {
  enum class Outcome { Written, Retry, Refused };
  Outcome outcome = Outcome::Written;
  std::string message;  // what failed, in words; empty when written
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes the question (when the metadata has it) and then the answer;
  // a turn already written is left as it is.
  virtual Result<base::Unit> write_turns(const PendingWriteback& w) = 0;
  // Writes one desktop_messages row as given; one already written is left.
  virtual RowWrite write_row(const base::json& row) = 0;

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
  RowWrite write_row(const base::json& row) override;

 private:
  RowWrite insert(const base::json& row, const std::string& what);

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

// Writes every due answer and turn of the current account, oldest first.
// A written one is removed; a failed one is retried later with the
// outbox's back-off (logged), and a chat's later turns wait behind it; one
// past its lifetime is dropped (logged), as is a turn the backend refused.
// Returns how many were written.
Result<size_t> flush_writebacks(OutboxState& state, ResponseWriter& writer, int64_t now_ms,
                                base::RandomSource& random = base::OsRandom::instance());

// Answers waiting, for diagnostics and tests.
Result<std::vector<PendingWriteback>> pending_writebacks(OutboxState& state);

// A turn the web client hands over: the desktop_messages row it becomes.
struct TurnWrite {
  std::string account_id;
  std::string chat_id;
  base::json row;
};

// Parses {account_id, chat_id, message: {id, role, content, provider?,
// model?, sender_id?}}; InvalidArgument with the reason when a member is
// missing, blank or of the wrong kind, or the row is too large.
Result<TurnWrite> parse_turn_write(const base::json& args);

// Keeps a turn for writing and wakes the writer. A turn whose id is already
// kept is left as it is (false).
Result<bool> record_turn_write(OutboxState& state, const TurnWrite& turn, int64_t now_ms);

// Turns waiting, in the order they will be written (diagnostics and tests).
Result<std::vector<TurnWrite>> pending_turn_writes(OutboxState& state);

// Events of the turn writes: "outbox://turn_stored" {account_id, chat_id,
// id} once a turn is in its chat, "outbox://turn_failed" {account_id,
// chat_id, id, message} when the backend refused it or it expired (it is
// then dropped).
inline constexpr const char* kTurnStoredEvent = "outbox://turn_stored";
inline constexpr const char* kTurnFailedEvent = "outbox://turn_failed";

// Flushes every few seconds, and at once when a turn is handed over, until
// stopped.
void run_writeback_loop(std::stop_token stop, const std::shared_ptr<OutboxState>& state,
                        const std::shared_ptr<ResponseWriter>& writer,
                        std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace outbox
