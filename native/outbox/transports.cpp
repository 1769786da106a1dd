/*
 * Turns one outbox row into one HTTP POST and reduces the answer to a TransportResponse. Each send
 * takes its URL and token from the current session, so a token renewed between two sends is picked
 * up by the next. An HTTP answer of whatever status is a successful Result carrying that status;
 * only a bad key, a missing session or a broken transfer becomes an error. The registry maps a
 * channel to the transport that serves it.
 */
#include "outbox/transports.hpp"

#include "base/json.hpp"
#include "base/ulid.hpp"
#include "base/utf8.hpp"

namespace outbox {

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::optional<uint64_t> parse_retry_after(const std::optional<std::string>& value) {
  if (!value || !base::is_visible_ascii(*value)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // A value of blanks only, or a lone "+", ends here as nullopt and not as a delay of 0. A second
  // sign, as in "++5", fails the digit check below.
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Without the checks a huge value would wrap to a short delay. For 18446744073709551616 the
    // last step multiplies to 18446744073709551610, and adding 6 overflows, so the result is
    // nullopt.
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

namespace {

struct Session {
  std::string base;
  std::string token;
};

Result<Session> session(const OutboxState& state, bool data_plane) {
  // One snapshot supplies both URL and token, so the pair comes from the same session.
  const SessionContext context = state.session();
  const auto& base = data_plane ? context.data_plane_url : context.supabase_url;
  if (!base || !context.access_token) return base::fail(BdaOutboxError::no_session_context());
  return Session{trim_trailing_slashes(*base), *context.access_token};
}

}  // namespace

Result<TransportResponse> DataPlaneTransport::send(const PendingRow& row) {
  const std::string& key = row.id;
  const auto& fingerprint = row.idempotency_fingerprint;
  // The key is checked before the session is read, so a bad key gives invalid_argument even when
  // nobody is signed in.
  if (key.size() > 128) {
    return base::fail(BdaOutboxError::invalid_argument(
        "Idempotency-Key exceeds 128 bytes: " + std::to_string(key.size()) + " bytes"));
  }
  // The key goes into a header unescaped. The range 0x21 to 0x7E leaves out spaces, CR and LF,
  // which would alter or break the header.
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) {
      return base::fail(
          BdaOutboxError::invalid_argument("Idempotency-Key contains non-ASCII-printable bytes"));
    }
  }
  auto s = session(*state_, /*data_plane=*/true);
  if (!s) return base::fail(s.error());

  base::HttpRequest req;
  req.method = "POST";
  req.url = s->base + "/anthropic/v1/messages";
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Desktop-Version", version_},
                 {"Authorization", "Bearer " + s->token},
                 {"Idempotency-Key", key}};
  if (fingerprint && !fingerprint->empty())
    req.headers.emplace_back("Idempotency-Key-Fingerprint", *fingerprint);
  req.body = row.payload;
  req.connect_timeout = limits_.connect;
  req.stall_timeout = limits_.stall;

  long status = 0;
  bool head = false;
  base::HeaderList headers;
  std::string body;
  auto err = client_->stream(req, {.on_head =
                                       [&](long st, const base::HeaderList& h) {
                                         head = true;
                                         status = st;
                                         headers = h;
                                       },
                                   .on_chunk =
                                       [&](std::string_view c) {
                                         body.append(c);
                                         return true;
                                       }});
  // No head means no status to report. Once a head has arrived, a failure while reading the body
  // is still an io error, even after a 200, so a truncated answer is never passed on.
  if (!head)
    return base::fail(
        BdaOutboxError::io("data plane send: " + (err ? err->message : "no response")));
  if (err) return base::fail(BdaOutboxError::io("data plane read body: " + err->message));

  base::HttpResponse r;
  r.headers = std::move(headers);
  TransportResponse out;
  out.status = static_cast<uint16_t>(status);
  out.retry_after_secs = parse_retry_after(r.header("Retry-After"));
  if (status == 409) {
    std::string text = base::decode_utf8_lossy(body);
    // The body is searched as plain text for either spelling, without parsing it. A 409 with
    // neither marker leaves conflict empty.
    if (text.find("\"duplicate\"") != std::string::npos ||
        text.find("conflict=duplicate") != std::string::npos) {
      out.conflict = "conflict=duplicate";
    } else if (text.find("\"fingerprint_mismatch\"") != std::string::npos ||
               text.find("conflict=fingerprint_mismatch") != std::string::npos) {
      out.conflict = "conflict=fingerprint_mismatch";
    }
  }
  if (base::http_succeeded(status)) out.body = std::move(body);
  return out;
}

std::string keyed_row(const std::string& payload, const std::string& key) {
  auto id = base::ulid_uuid(key);
  if (!id) return payload;
  auto row = base::parse(payload);
  // In these cases the payload goes out byte for byte; only a row that gains an id is serialised
  // again.
  if (!row || !row->is_object() || row->contains("id")) return payload;
  (*row)["id"] = *id;
  return base::dump(*row);
}

Result<TransportResponse> SupabaseTableTransport::send(const PendingRow& row) {
  auto s = session(*state_, /*data_plane=*/false);
  if (!s) return base::fail(s.error());
  base::HttpRequest req;
  req.method = "POST";
  req.url = s->base + path_ + "?on_conflict=id";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + s->token},
                 {"apikey", state_->apikey_for(s->token)},
                 {"Prefer", "return=minimal,resolution=ignore-duplicates"}};
  req.body = keyed_row(row.payload, row.id);
  req.connect_timeout = limits_.connect;
  req.stall_timeout = limits_.stall;
  // The Prefer header asks for return=minimal, so no row comes back and the status and headers are
  // enough.
  auto [resp, err] = client_->send_head_only(req);
  if (!resp) return base::fail(BdaOutboxError::io("supabase POST: " + err->message));
  TransportResponse out;
  out.status = static_cast<uint16_t>(resp->status);
  out.retry_after_secs = parse_retry_after(resp->header("Retry-After"));
  return out;
}

std::shared_ptr<Transport> TransportRegistry::for_channel(Channel channel) const {
  switch (channel) {
    case Channel::Ai:
      return ai;
    case Channel::Im:
      return im;
    case Channel::Chat:
      return chat;
  }
  // Reached only for a value outside the enum; a channel whose member was not set also yields a
  // null pointer.
  return nullptr;
}

}  // namespace outbox
