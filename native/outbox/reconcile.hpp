#pragma once
// Inbound direct-message sequence numbers: a per-conversation cursor, the
// gaps known to be missing, and filling gaps from the backend.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "outbox/state.hpp"
#include "shell/bridge/dispatcher.hpp"

namespace outbox {

struct ReconcileAction {
  enum class Kind { InOrder, GapDetected, Duplicate };
  Kind kind = Kind::InOrder;
  int64_t gap_start = 0, gap_end = 0;
  bool operator==(const ReconcileAction&) const = default;
};

Result<ReconcileAction> process_inbound_seq(Pool& pool, const std::string& conversation_id,
                                            int64_t seq, int64_t now_ms);

// Deletes the conversation's gaps inside [from, to] whose every number is
// in `received`; returns how many were deleted. A gap with a number that
// did not arrive stays.
Result<int64_t> fill_gap(Pool& pool, const std::string& conversation_id, int64_t from, int64_t to,
                         const std::set<int64_t>& received);

Result<base::Unit> validate_dm_conversation_id(const std::string& conversation_id);

struct ImCursorArgs {
  std::string conversation_id;
};
struct ImFetchRangeArgs {
  std::string conversation_id;
  int64_t from = 0, to = 0;
};

// {last_seq, gaps: [{gap_start, gap_end, detected_at}]}
Result<base::json> read_cursor(sql::Connection& conn, const std::string& conversation_id);

Result<base::json> im_fetch_range(base::Runtime& runtime, base::HttpClient& client,
                                  OutboxState& state, const ImFetchRangeArgs& args, int64_t now_ms);

class OutboxServiceHolder;
void register_im_commands(shell::Dispatcher& dispatcher,
                          std::shared_ptr<const OutboxServiceHolder> service,
                          base::Runtime& runtime);

}  // namespace outbox

template <>
struct base::FromJson<outbox::ImCursorArgs> {
  static outbox::ImCursorArgs convert(const base::json& v);
};
template <>
struct base::FromJson<outbox::ImFetchRangeArgs> {
  static outbox::ImFetchRangeArgs convert(const base::json& v);
};
