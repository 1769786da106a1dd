#pragma once
// One HTTP request per outbox row: the AI channel posts to the data plane,
// the messaging and chat channels insert rows through the backend's REST
// interface. Transports only send once and describe what came back; what
// an answer means is decided in decisions.hpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/http.hpp"
#include "outbox/row.hpp"
#include "outbox/state.hpp"

namespace outbox {

struct TransportResponse {
  uint16_t status = 0;
  std::optional<uint64_t> retry_after_secs;
  std::optional<std::string> conflict;  // "conflict=duplicate" | "conflict=fingerprint_mismatch"
  std::optional<std::string> body;      // data plane, 2xx only
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the row's payload under its id as idempotency key (and its
  // fingerprint where the service takes one). Blocks until the answer (or
  // failure) arrives. Thread-safe.
  virtual Result<TransportResponse> send(const PendingRow& row) = 0;
};

// Whole seconds from a Retry-After value; nullopt for dates, signs other
// than a leading '+', anything non-numeric, overflow or non-visible bytes.
std::optional<uint64_t> parse_retry_after(const std::optional<std::string>& value);

// Bounds on a send: a hung connection must not stop its conversation.
// Connecting may take 15 s; a transfer that receives no byte for 60 s ends.
struct SendLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds stall{60000};
};

class DataPlaneTransport final : public Transport {
 public:
  DataPlaneTransport(std::shared_ptr<base::HttpClient> client, std::shared_ptr<OutboxState> state,
                     std::string version, SendLimits limits = {})
      : client_(std::move(client)),
        state_(std::move(state)),
        version_(std::move(version)),
        limits_(limits) {}
  Result<TransportResponse> send(const PendingRow& row) override;

 private:
  std::shared_ptr<base::HttpClient> client_;
  std::shared_ptr<OutboxState> state_;
  std::string version_;
  SendLimits limits_;
};

// Inserts the payload as one row of a backend table ("desktop_direct_messages"
// for the im channel, "desktop_messages" for chat). The row's id is the
// outbox row's (see keyed_row), and an id already there is left alone, so a
// row sent twice is written once.
class SupabaseTableTransport final : public Transport {
 public:
  SupabaseTableTransport(std::shared_ptr<base::HttpClient> client,
                         std::shared_ptr<OutboxState> state, std::string path,
                         SendLimits limits = {})
      : client_(std::move(client)),
        state_(std::move(state)),
        path_(std::move(path)),
        limits_(limits) {}
  Result<TransportResponse> send(const PendingRow& row) override;

 private:
  std::shared_ptr<base::HttpClient> client_;
  std::shared_ptr<OutboxState> state_;
  std::string path_;
  SendLimits limits_;
};

// The row a table insert writes: the payload with the outbox row's key, as
// a UUID, for its id. A send repeated after a crash between the insert and
// the outbox's delete, or after an answer lost on the way back, then meets
// the row it wrote and changes nothing. A payload that names its own id or
// is not a JSON object, or a key that is not a ULID, goes as it is.
std::string keyed_row(const std::string& payload, const std::string& key);

// Writes an assistant answer delivered through the outbox into the
// conversation (see writeback.hpp).
class ResponseWriter;

struct TransportRegistry {
  std::shared_ptr<Transport> ai, im, chat;
  std::shared_ptr<ResponseWriter> writer;

  std::shared_ptr<Transport> for_channel(Channel channel) const;
};

std::string trim_trailing_slashes(std::string url);

}  // namespace outbox
