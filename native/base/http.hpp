#pragma once
// HTTP client over libcurl.
//
// An HttpClient is cheap to share: it owns one libcurl share handle so every
// request made through it reuses connections, DNS answers and TLS sessions.
// Each request runs on the calling thread and blocks it; callers move
// requests onto the runtime's pool themselves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // sent in this order
  std::string body;
  // Zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Abort when no byte arrives for this long (zero: never).
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Schemes a redirect may lead to, in libcurl's list form.
  std::string redirect_protocols = "http,https";
  // When set, the transfer ends soon after the flag turns true (checked at
  // least once a second, with or without traffic); reported as `cancelled`.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, in arrival order
  std::string body;

  // First header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  std::string message;  // libcurl's text for the failure
  bool timed_out = false;
  bool cancelled = false;  // the request's cancel flag ended it
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds default_total_timeout{0};
  };
  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whole-body request. On success the response carries any status.
  // Returns the error when no complete response arrived.
  std::pair<std::optional<HttpResponse>, std::optional<HttpError>> send(const HttpRequest& req);

  // Streaming request. `on_head` runs once with the final status and headers
  // before any body byte; `on_chunk` runs per received piece and may return
  // false to stop reading (reported as no error). Returns the error if the
  // request failed before or during the body.
  struct StreamHandlers {
    std::function<void(long status, const HeaderList& headers)> on_head;
    std::function<bool(std::string_view chunk)> on_chunk;
  };
  std::optional<HttpError> stream(const HttpRequest& req, const StreamHandlers& handlers);

  // Status and headers only: the body is not read (the transfer stops at
  // its first byte). The error when no response head arrived.
  std::pair<std::optional<HttpResponse>, std::optional<HttpError>> send_head_only(
      const HttpRequest& req);

 private:
  struct Share;
  std::unique_ptr<Share> share_;
  Options options_;
};

// What a status says about the request, in the classes callers branch on.
// Anything outside 100–599 (including 0, "no status") is `Invalid`.
enum class HttpOutcome { Informational, Success, Redirect, ClientError, ServerError, Invalid };
HttpOutcome http_outcome(long status);
// 2xx.
inline bool http_succeeded(long status) {
  return http_outcome(status) == HttpOutcome::Success;
}
// 4xx, 5xx, or not a status at all: the body, if any, describes a failure.
inline bool http_failed(long status) {
  auto o = http_outcome(status);
  return o == HttpOutcome::ClientError || o == HttpOutcome::ServerError ||
         o == HttpOutcome::Invalid;
}

// Standard reason phrase for a status ("Unauthorized" for 401), empty when unknown.
std::string_view reason_phrase(long status);
// "401 Unauthorized"; the bare number when the phrase is unknown.
std::string status_with_reason(long status);
// True when every byte is visible ASCII, space or tab.
bool is_visible_ascii(std::string_view value);

// True for an https address, and with `loopback_http` also for plain http to
// this machine's loopback ("127.0.0.1", "localhost", "[::1]", with or without
// a port; no user part). Addresses that receive a secret or deliver code must
// pass it.
bool secure_or_loopback_url(std::string_view url, bool loopback_http);
// True when `url` is plain http (to anywhere).
bool is_plain_http_url(std::string_view url);

}  // namespace base
