/*
 * Sends HTTP requests through libcurl and offers small helpers for URLs and status codes. Each
 * request runs on its own easy handle, while connections, DNS results and TLS sessions are shared
 * across the client. During a transfer the callbacks gather headers, hand the head to the caller
 * before the first body chunk, and then pass the chunks on. The buffered and the head-only calls
 * are thin layers over the streaming one.
 */
#include "base/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <mutex>

namespace base {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// A function-local static is initialised once even when several threads arrive together, so
// libcurl's global setup runs a single time.
void ensure_curl() {
  static CurlGlobal g;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// The state of one request. It lives on the stack of stream(), and libcurl hands its address back
// to each callback. The flags record why a callback broke off, which the libcurl result code alone
// does not tell.
struct Transfer {
  const HttpClient::StreamHandlers* handlers = nullptr;
  // Stall detection: the time the byte counts last moved.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
  std::chrono::milliseconds stall{0};
  bool stalled = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  CURL* easy = nullptr;
  HeaderList headers;
  bool head_delivered = false;
  bool stopped_by_caller = false;

  // Called before each chunk and once more after a successful transfer; the flag lets on_head run
  // at most once. Waiting this long means the headers of redirects that were followed have already
  // been replaced by the final ones.
  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (handlers->on_head) handlers->on_head(status, headers);
  }
};

// libcurl calls this once for each complete header line. A return value other than the full length
// aborts the transfer, so skipped lines return it too. For example, "Content-Type:  text/html" is
// stored as the name "Content-Type" and the value "text/html".
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The data does not end in a zero byte, so the length has to come from the arguments.
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new response begins (redirect or 1xx)
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line that closes the header block carries no field.
  if (line.empty()) return size * n;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// Without an on_chunk handler the body is read and dropped.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->deliver_head();
  if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(data, size * n))) {
    // Lets stream() tell a stop the caller asked for, which is no error, from a real write
    // failure.
    t->stopped_by_caller = true;
    return 0;  // makes libcurl abort with CURLE_WRITE_ERROR
  }
  return size * n;
}

// A nonzero return aborts the transfer. The cancel flag is looked at first, so it works when no
// stall limit is set.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  if (t->stall.count() == 0) return 0;
  auto now = std::chrono::steady_clock::now();
  // Movement in either direction counts, so a long upload is not taken for a stall. With a limit
  // of 5000 ms and the last change seen at 10 s, the first call at or after 15 s aborts.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress >= t->stall) {
    t->stalled = true;
    return 1;  // aborts the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

}  // namespace

// Lets requests on different threads use one set of connections, DNS results and TLS sessions.
// libcurl does no locking of its own here and relies on the two callbacks.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  // One mutex for each kind of data, indexed by curl_lock_data, so a DNS lookup does not wait for
  // the connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The callbacks find the mutexes through this address, so the object must not move; the client
    // holds it by pointer.
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that a handle still uses, so requests must have ended before
  // the client is destroyed.
  ~Share() { curl_share_cleanup(sh); }
  // The access argument is ignored: shared and exclusive requests both take the mutex exclusively.
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<Share*>(user)->locks[d].unlock();
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(options) {
  // Global setup has to come before the first share handle is made.
  ensure_curl();
  share_ = std::make_unique<Share>();
}

// Defined here because destroying the pointer needs the complete Share type.
HttpClient::~HttpClient() = default;

// Blocks the calling thread until the transfer ends, and uses the request and the handlers by
// reference throughout. An error is returned only when the transfer fails: a 404 reaches on_head
// like a 200 and gives nullopt. A stop by on_chunk gives nullopt as well.
std::optional<HttpError> HttpClient::stream(const HttpRequest& req,
                                            const StreamHandlers& handlers) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return HttpError{"failed to create HTTP handle"};
  CURL* c = easy.get();
  Transfer t;
  t.handlers = &handlers;
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when
  // several threads send.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have their own list, so a request can, for instance, start on one scheme and
  // allow only https afterwards.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.redirect_protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  // Ask for the body as it arrives; libcurl otherwise may buffer up to 16 KiB.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 16384L);
  // The shared connection cache keeps as many idle connections as the
  // handle returning one allows (5 by default): with more concurrent senders
  // (a delivery worker per conversation) each send would close one and the
  // next open a new one.
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 128L);

  // Zero means unset: the request's limit wins, then the client's default, and if both are zero
  // the transfer has no total limit.
  auto total = req.total_timeout.count() ? req.total_timeout : options_.default_total_timeout;
  if (total.count()) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (req.connect_timeout.count()) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  t.cancel = req.cancel;
  if (req.stall_timeout.count() || req.cancel) {
    // libcurl's own low-speed check averages over several seconds and
    // counts header bytes; this watches for any byte at all. libcurl calls
    // it about once a second even when nothing arrives, so a cancel is
    // seen promptly.
    t.stall = req.stall_timeout;
    // The callback is off by default in libcurl, and NOPROGRESS must be 0 for it to be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // With NOBODY libcurl does not wait for a body. Setting only the method word to HEAD would
    // leave it waiting for the announced length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method word; the fields below make libcurl send a body, so PUT, PATCH
    // and DELETE share this branch with POST.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl keeps the pointer and does not copy, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : req.headers) {
    std::string line = name;
    // libcurl reads "Name:" with nothing after it as an order to drop that header. "Name;" is its
    // form for sending the header with an empty value.
    line += value.empty() ? ";" : ": ";
    line += value;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  // libcurl adds "Expect: 100-continue" to large POSTs, which delays them.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  // The list is not copied either, so it is owned by a variable that outlives the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);
  // The callers' reasons are tested before the general result code, since libcurl reports them
  // only as a write error or a callback abort.
  if (rc == CURLE_WRITE_ERROR && t.stopped_by_caller) return std::nullopt;
  if (t.cancelled) return HttpError{"cancelled", false, true};
  if (t.stalled) {
    return HttpError{"no data received for " + std::to_string(req.stall_timeout.count()) + " ms",
                     true};
  }
  if (rc != CURLE_OK) {
    // The buffer has the more detailed message but can be empty, in which case the general text
    // for the code is used.
    std::string msg = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return HttpError{msg, rc == CURLE_OPERATION_TIMEDOUT};
  }
  // A response without a body, such as a 204 or the answer to HEAD, never reaches on_body, so its
  // head is delivered here.
  t.deliver_head();
  return std::nullopt;
}

// Collects the whole body in memory. When the transfer fails midway, the part received is dropped
// and only the error is returned.
std::pair<std::optional<HttpResponse>, std::optional<HttpError>> HttpClient::send(
    const HttpRequest& req) {
  HttpResponse resp;
  StreamHandlers h;
  h.on_head = [&](long status, const HeaderList& headers) {
    resp.status = status;
    resp.headers = headers;
  };
  h.on_chunk = [&](std::string_view chunk) {
    resp.body.append(chunk);
    return true;
  };
  if (auto err = stream(req, h)) return {std::nullopt, std::move(err)};
  return {std::move(resp), std::nullopt};
}

// Refusing the first chunk ends the transfer as soon as the head is known. Success is judged by
// whether on_head ran.
std::pair<std::optional<HttpResponse>, std::optional<HttpError>> HttpClient::send_head_only(
    const HttpRequest& req) {
  HttpResponse resp;
  bool head = false;
  auto err = stream(req, {.on_head =
                              [&](long status, const HeaderList& headers) {
                                head = true;
                                resp.status = status;
                                resp.headers = headers;
                              },
                          .on_chunk = [](std::string_view) { return false; }});
  if (!head) return {std::nullopt, err ? std::move(err) : HttpError{"no response"}};
  return {std::move(resp), std::nullopt};
}

// Names match without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// Accepts tab and 0x20 to 0x7E; an empty value passes. The unsigned type makes bytes above 0x7F
// large numbers and not negative ones.
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

namespace {
// Only s is lowered, so the prefix must be given in lower case.
bool starts_with_lower(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}
}  // namespace

bool is_plain_http_url(std::string_view url) {
  return starts_with_lower(url, "http://");
}

// Accepts https for any host, and plain http only for a loopback host when the caller allows it.
// The host must match in full or be followed by a colon and digits: "localhost:8080" passes, while
// "localhost.example" fails because a dot follows the name.
bool secure_or_loopback_url(std::string_view url, bool loopback_http) {
  if (starts_with_lower(url, "https://")) return url.size() > 8;
  if (!loopback_http || !is_plain_http_url(url)) return false;
  // The authority ends at the first "/", "?" or "#"; no user part allowed.
  auto rest = url.substr(7);
  auto host = rest.substr(0, rest.find_first_of("/?#"));
  // In "localhost:80@other" the real host is "other", so a user part would defeat the comparison
  // below.
  if (host.find('@') != std::string_view::npos) return false;
  for (std::string_view loopback : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == loopback) return true;
    if (host.size() > loopback.size() && host.substr(0, loopback.size()) == loopback &&
        host[loopback.size()] == ':' &&
        host.find_first_not_of("0123456789", loopback.size() + 1) == std::string_view::npos)
      return true;
  }
  return false;
}

// Unlisted codes give an empty view. The views point at string literals, so they stay valid.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Whole division picks the class: 404 / 100 is 4, a client error. After the range check only 5 can
// reach the default.
HttpOutcome http_outcome(long status) {
  if (status < 100 || status > 599) return HttpOutcome::Invalid;
  switch (status / 100) {
    case 1:
      return HttpOutcome::Informational;
    case 2:
      return HttpOutcome::Success;
    case 3:
      return HttpOutcome::Redirect;
    case 4:
      return HttpOutcome::ClientError;
    default:
      return HttpOutcome::ServerError;
  }
}

// 404 becomes "404 Not Found", while 599 has no phrase and stays "599".
std::string status_with_reason(long status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status)
                        : std::to_string(status) + " " + std::string(phrase);
}

}  // namespace base
