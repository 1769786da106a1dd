#pragma once
// The AI gateway client: one streamed chat turn, the model list and the
// web service's health check. Stateless; each call makes its own HTTP client.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "common/app_error.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace gateway {

struct Settings {
  std::string gateway_base_url;  // ends in "/v1"
  std::string web_service_url;   // health is at "/api/health"
  std::string version;           // sent as X-Desktop-Version
  // Time limits: connecting, a stream with no byte for `stream_stall`, and
  // the whole model-list and health calls.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stream_stall{60'000};
  std::chrono::milliseconds models_timeout{15'000};
  std::chrono::milliseconds health_timeout{5'000};
};

// The streams in progress, by channel id, so a later call can stop one and
// quitting can stop them all.
// The delay a Retry-After header asks for, in seconds, when it is a
// number (at most an hour).
std::optional<int64_t> retry_after_seconds(const std::optional<std::string>& header);

// Joins the answer's text pieces ({"type":"delta","text"} and nothing more)
// that wait together for a busy page into one.
std::shared_ptr<const shell::MessageJoiner> text_delta_joiner();

class ActiveStreams {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A stop flag for the stream on this channel; already set after stop_all.
  Flag begin(const std::string& channel_id);
  void end(const std::string& channel_id, const Flag& flag);
  // False when no stream runs on that channel; a stream that begins later
  // on it (of the last few such channels) begins stopped.
  bool cancel(const std::string& channel_id);
  // Stops every running stream and any started later.
  void stop_all();

 private:
  std::mutex mu_;
  std::multimap<std::string, Flag> running_;
  static constexpr size_t kEarlyCancelsKept = 64;
  std::deque<std::string> early_;  // cancelled before they began
  bool closed_ = false;
};

// A message's content: a text, or parts in the client's neutral form,
// written out in the provider's own form:
//   {"type":"text","text"}
//   {"type":"image","media_type","data"}            (base64; user turns)
//   {"type":"tool_use","id","name","input"}          (assistant turns)
//   {"type":"tool_result","tool_use_id","content","is_error"?}  (user turns)
struct Message {
  std::string role;
  base::json content;
};

// A tool the model may call: its JSON Schema as the hub describes it.
struct ToolSpec {
  std::string name;
  std::string description;
  base::json input_schema = base::json::object();
};

struct StreamRequest {
  std::string api_key;
  std::vector<Message> messages;
  std::string model;
  std::optional<uint64_t> max_tokens;
  std::optional<std::string> anthropic_token;
  std::optional<std::string> provider;
  std::optional<std::string> account_id;
  // Tools offered to the model, and whether it may call them ("auto") or
  // must answer without ("none"; the calls already made stay readable).
  std::vector<ToolSpec> tools;
  std::optional<std::string> tool_choice;

  bool openai() const { return provider && *provider == "openai"; }
};

// Throws base::ConvertError with a field-naming text on a malformed value.
StreamRequest parse_stream_request(const base::json& v);

struct CompletionMeta {
  std::optional<std::string> request_id;
  std::optional<std::string> rate_limit_remaining;
  std::optional<std::string> rate_limit_total;
  // Why the model stopped ("tool_use": it waits for its tools' results).
  std::optional<std::string> stop_reason;
  base::json to_json() const;
};

// The request exactly as sent: URL, headers in order, body.
base::HttpRequest build_stream_request(const Settings& s, const StreamRequest& r);
std::string build_request_body(const StreamRequest& r);

// Sends the turn and forwards StreamEvent messages to `send` as they
// arrive. When `stop` turns true the request ends promptly and the call
// resolves as if the answer had ended there.
base::Result<CompletionMeta, common::AppError> send_message_stream(
    const Settings& s, const StreamRequest& r, const std::function<void(const base::json&)>& send,
    const std::atomic<bool>* stop = nullptr);

struct ModelInfo {
  std::string id, display_name, type;
};
std::vector<ModelInfo> default_models(const std::string& provider);
base::Result<std::vector<ModelInfo>, common::AppError> list_models(
    const Settings& s, const std::string& api_key,
    const std::optional<std::string>& anthropic_token, const std::string& provider);
// Maps a 2xx model-list body; fails with the parse error text.
base::Result<std::vector<ModelInfo>, common::AppError> map_models(const std::string& body,
                                                                  const std::string& provider);

struct Health {
  bool connected = false;
  uint64_t latency_ms = 0;
  std::optional<std::string> error;
  base::json to_json() const;
};
Health check_connection(const Settings& s);

void register_commands(shell::Dispatcher& dispatcher, Settings settings,
                       std::shared_ptr<ActiveStreams> streams = std::make_shared<ActiveStreams>());

}  // namespace gateway

template <>
struct base::FromJson<gateway::StreamRequest> {
  static gateway::StreamRequest convert(const base::json& v) {
    return gateway::parse_stream_request(v);
  }
};
