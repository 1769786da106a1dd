/*
 * Tracks which direct-message sequence numbers have arrived in each conversation and fetches
 * missing ones from the backend. A cursor row holds the highest number seen, and gap rows hold the
 * ranges that were skipped on the way there. A range fetch validates its arguments, downloads the
 * rows, runs each number through process_inbound_seq, and then lets fill_gap delete the gaps that
 * are now complete. Events go out only after that database work, and the reply is read back from
 * the stored state. The two registered commands expose the cursor and the fetch to the shell.
 */
#include "outbox/reconcile.hpp"

#include "base/clock.hpp"
#include "base/trace.hpp"
#include "outbox/commands.hpp"
#include "outbox/service.hpp"
#include "outbox/session_commands.hpp"
#include "outbox/sql_error.hpp"
#include "outbox/telemetry.hpp"
#include "outbox/transports.hpp"

outbox::ImCursorArgs base::FromJson<outbox::ImCursorArgs>::convert(const base::json& v) {
  base::require_object(v, "ImCursorArgs");
  return {base::field<std::string>(v, "conversation_id")};
}

// Only the shape is checked here; im_fetch_range tests the order of the bounds and the format of
// the id.
outbox::ImFetchRangeArgs base::FromJson<outbox::ImFetchRangeArgs>::convert(const base::json& v) {
  base::require_object(v, "ImFetchRangeArgs");
  return {base::field<std::string>(v, "conversation_id"), base::field<int64_t>(v, "from"),
          base::field<int64_t>(v, "to")};
}

namespace outbox {

namespace {

using K = ReconcileAction::Kind;

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// A conversation without a row reads as 0. Its first message is therefore in order when numbered
// 1, while a first number of 4 records the gap 1 to 3.
int64_t cursor_of(sql::Connection& c, const std::string& conversation_id) {
  auto st = c.prepare("SELECT last_seq FROM im_inbox_cursor WHERE conversation_id = ?1");
  if (!st) return 0;
  st->bind(1, conversation_id);
  auto row = st->step();
  if (!row || !*row) return 0;
  return st->column_int64(0);
}

}  // namespace

// Moves the cursor forward and never back. A number at or below it is reported as Duplicate even
// if it lies in a recorded gap; the gap row is left for fill_gap to remove.
Result<ReconcileAction> process_inbound_seq(Pool& pool, const std::string& conversation_id,
                                            int64_t seq, int64_t now_ms) {
  // Checked first so that the id is hashed only when tracing is on. The trace carries the hash,
  // not the id.
  if (base::trace::enabled(base::trace::Level::Debug, "im.reconcile")) {
    base::trace::event(base::trace::Level::Debug, "im.reconcile", "im.reconcile",
                       {{"conversation_id_hash", hash_conversation_id(conversation_id)},
                        {"seq", std::to_string(seq)}});
  }
  auto conn = pool.get();
  if (!conn) return base::fail(conn.error());
  // Takes the write lock before the cursor is read. Otherwise two callers could read the same old
  // value and both act on it.
  auto tx = sql::Transaction::begin_immediate(**conn);
  if (!tx) return sql_fail(tx.error());
  const int64_t last = cursor_of(**conn, conversation_id);
  if (seq <= last) {
    if (auto r = tx->commit(); !r) return sql_fail(r.error());
    return ReconcileAction{K::Duplicate};
  }
  ReconcileAction action{K::InOrder};
  // With the cursor at 4, number 5 is in order, while 8 records the gap 5 to 7 and moves the
  // cursor to 8. The saturating add keeps the comparison from overflowing when the cursor is at
  // the largest value.
  if (seq > base::sat_add(last, int64_t{1})) {
    // Neither sum can overflow here, because seq is known to be greater than last + 1.
    action = {K::GapDetected, last + 1, seq - 1};
    auto st = (*conn)->prepare(
        "INSERT OR IGNORE INTO im_inbox_gaps (conversation_id, gap_start, gap_end, detected_at) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!st) return sql_fail(st.error());
    st->bind(1, conversation_id).bind(2, action.gap_start).bind(3, action.gap_end).bind(4, now_ms);
    if (auto r = st->run(); !r) return sql_fail(r.error());
  }
  // The update needs no guard against lowering last_seq, since smaller and equal numbers have
  // returned above. The gap and the new cursor commit together, so the cursor cannot pass missing
  // numbers without a record of them.
  auto up = (*conn)->prepare(
      "INSERT INTO im_inbox_cursor (conversation_id, last_seq, last_updated) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (conversation_id) DO UPDATE SET last_seq = excluded.last_seq, last_updated = "
      "excluded.last_updated");
  if (!up) return sql_fail(up.error());
  up->bind(1, conversation_id).bind(2, seq).bind(3, now_ms);
  if (auto r = up->run(); !r) return sql_fail(r.error());
  if (auto r = tx->commit(); !r) return sql_fail(r.error());
  return action;
}

// Only gaps lying wholly inside the range are considered. For 5 to 9, a gap of 3 to 6 stays as it
// is, even though 5 and 6 arrived.
Result<int64_t> fill_gap(Pool& pool, const std::string& conversation_id, int64_t from, int64_t to,
                         const std::set<int64_t>& received) {
  auto conn = pool.get();
  if (!conn) return base::fail(conn.error());
  auto sel = (*conn)->prepare(
      "SELECT gap_start, gap_end FROM im_inbox_gaps WHERE conversation_id = ?1 AND gap_start >= ?2 "
      "AND gap_end <= ?3");
  if (!sel) return sql_fail(sel.error());
  sel->bind(1, conversation_id).bind(2, from).bind(3, to);
  // Collects the starts first and deletes afterwards, so the table is not changed while the select
  // is still walking it.
  std::vector<int64_t> covered;
  for (;;) {
    auto row = sel->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    int64_t start = sel->column_int64(0), end = sel->column_int64(1);
    // A gap with more numbers than the set holds cannot be covered. For 5 to 7 the difference is
    // 2, so a set of two is skipped and a set of three is checked. This also bounds the loop below
    // by the size of the set, however wide the gap.
    if (end < start || static_cast<uint64_t>(end - start) >= received.size()) continue;
    bool all = true;
    for (int64_t n = start; n <= end && all; ++n) all = received.count(n) != 0;
    if (all) covered.push_back(start);
  }
  sel->reset();
  int64_t deleted = 0;
  for (int64_t start : covered) {
    auto del =
        (*conn)->prepare("DELETE FROM im_inbox_gaps WHERE conversation_id = ?1 AND gap_start = ?2");
    if (!del) return sql_fail(del.error());
    auto n = del->bind(1, conversation_id).bind(2, start).run();
    if (!n) return sql_fail(n.error());
    deleted += *n;
  }
  return deleted;
}

// Accepts exactly two 36-character parts of hex digits and dashes around one colon, 73 characters
// in all. The positions of the dashes are not checked.
Result<base::Unit> validate_dm_conversation_id(const std::string& id) {
  auto bad = [&] {
    return base::fail(BdaOutboxError::invalid_argument(
        "DM conversation_id must be uuid1:uuid2 format, got '" + id + "'"));
  };
  auto colon = id.find(':');
  if (colon == std::string::npos || id.find(':', colon + 1) != std::string::npos) return bad();
  for (const std::string& part : {id.substr(0, colon), id.substr(colon + 1)}) {
    if (part.size() != 36) return bad();
    for (char c : part) {
      bool ok =
          c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!ok) return bad();
    }
  }
  return base::Unit{};
}

// An unknown conversation is not an error: it gives a last_seq of 0 and an empty gap list.
Result<base::json> read_cursor(sql::Connection& conn, const std::string& conversation_id) {
  const int64_t last = cursor_of(conn, conversation_id);
  auto st = conn.prepare(
      "SELECT gap_start, gap_end, detected_at FROM im_inbox_gaps WHERE conversation_id = ?1 ORDER "
      "BY gap_start");
  if (!st) return sql_fail(st.error());
  st->bind(1, conversation_id);
  base::json gaps = base::json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    gaps.push_back({{"gap_start", st->column_int64(0)},
                    {"gap_end", st->column_int64(1)},
                    {"detected_at", st->column_int64(2)}});
  }
  return base::json{{"last_seq", last}, {"gaps", std::move(gaps)}};
}

Result<base::json> im_fetch_range(base::Runtime& runtime, base::HttpClient& client,
                                  OutboxState& state, const ImFetchRangeArgs& a, int64_t now_ms) {
  if (blank(a.conversation_id))
    return base::fail(BdaOutboxError::invalid_argument("conversation_id must be non-empty"));
  // Must come before the URL is built, because the id goes into the query string without escaping.
  if (auto v = validate_dm_conversation_id(a.conversation_id); !v) return base::fail(v.error());
  if (a.to < a.from) {
    return base::fail(BdaOutboxError::invalid_argument("fetch range invalid: to (" +
                                                       std::to_string(a.to) + ") < from (" +
                                                       std::to_string(a.from) + ")"));
  }
  // URL and token come from one snapshot, so a session change during the fetch cannot mix two
  // sessions.
  const SessionContext context = state.session();
  const auto& base_url = context.supabase_url;
  const auto& token = context.access_token;
  if (!base_url || !token) return base::fail(BdaOutboxError::no_session_context());

  base::HttpRequest req;
  // Both bounds are inclusive, and at most 500 rows are asked for, so a wider range may need
  // further calls. Ascending order matters: with the cursor at 4, receiving 7 before 5 and 6 would
  // report a gap that the same reply fills.
  req.url = trim_trailing_slashes(*base_url) + "/rest/v1/desktop_im_range?conversation_id=eq." +
            a.conversation_id + "&seq=gte." + std::to_string(a.from) + "&seq=lte." +
            std::to_string(a.to) + "&order=seq&limit=500";
  req.headers = {{"Authorization", "Bearer " + *token}, {"apikey", state.apikey_for(*token)}};
  req.total_timeout = std::chrono::seconds(10);
  auto [resp, err] = client.send(req);
  if (err) return base::fail(BdaOutboxError::io("im range fetch: " + err->message));
  if (!base::http_succeeded(resp->status)) {
    return base::fail(
        BdaOutboxError::io("im range fetch returned " + base::status_with_reason(resp->status)));
  }
  // Every row is parsed before the database is touched, so one malformed row rejects the whole
  // reply with nothing applied.
  std::vector<int64_t> seqs;
  {
    std::string perr;
    auto doc = base::parse(resp->body, &perr);
    try {
      if (!doc) throw base::ConvertError(perr);
      if (!doc->is_array()) base::throw_invalid_type(*doc, "a sequence");
      for (const auto& row : *doc) {
        base::require_object(row, "ImRangeRow");
        seqs.push_back(base::field<int64_t>(row, "seq"));
      }
    } catch (const base::ConvertError& e) {
      return base::fail(BdaOutboxError::io(std::string("im range parse: ") + e.what()));
    }
  }

  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  struct Applied {
    std::vector<ReconcileAction> actions;
    int64_t cleared = 0;
  };
  // Capturing by reference works because this function waits on the future below, which keeps its
  // locals alive while the task runs.
  auto fut = runtime.spawn_blocking([&]() -> Result<Applied> {
    Applied out;
    for (int64_t seq : seqs) {
      // Each number has its own transaction. If a later one fails, the earlier ones stay applied
      // and count as duplicates when the fetch is repeated.
      auto r = process_inbound_seq(**pool, a.conversation_id, seq, now_ms);
      if (!r) return base::fail(r.error());
      out.actions.push_back(*r);
    }
    // An empty reply has no minimum or maximum to dereference, and nothing it could fill.
    if (!seqs.empty()) {
      auto [lo, hi] = std::minmax_element(seqs.begin(), seqs.end());
      // Uses the span of what arrived, not what was requested. If 5, 6 and 8 arrive, a gap of 5 to
      // 6 is deleted, but one of 5 to 8 stays because 7 is missing.
      auto n = fill_gap(**pool, a.conversation_id, *lo, *hi,
                        std::set<int64_t>(seqs.begin(), seqs.end()));
      if (!n) return base::fail(n.error());
      out.cleared = *n;
    }
    return out;
  });
  Result<Applied> applied = base::fail(BdaOutboxError::join("task did not run"));
  try {
    // Rethrows whatever the task threw, which becomes a join error; ordinary failures come back
    // inside the result.
    applied = fut.get();
  } catch (const std::exception& e) {
    return base::fail(BdaOutboxError::join(e.what()));
  }
  if (!applied) return base::fail(applied.error());

  // Counts only numbers that moved the cursor. Filling the gap 5 to 7 with the cursor at 8 gives
  // an applied count of 0, though gaps_cleared is 1.
  int64_t count = 0;
  for (const auto& act : applied->actions) {
    if (act.kind == K::Duplicate) continue;
    ++count;
    if (act.kind == K::GapDetected) {
      state.emit_event("im://gap_detected", base::json{{"conversation_id", a.conversation_id},
                                                       {"gap_end", act.gap_end},
                                                       {"gap_start", act.gap_start}});
    }
  }
  if (!seqs.empty() && applied->cleared > 0) {
    auto [lo, hi] = std::minmax_element(seqs.begin(), seqs.end());
    state.emit_event("im://gap_filled", base::json{{"conversation_id", a.conversation_id},
                                                   {"from_seq", *lo},
                                                   {"gaps_cleared", applied->cleared},
                                                   {"to_seq", *hi}});
  }
  auto conn = (*pool)->get();
  if (!conn) return base::fail(conn.error());
  auto cursor = read_cursor(**conn, a.conversation_id);
  if (!cursor) return cursor;
  // Lists all gaps left in the conversation, including those outside the fetched range.
  return base::json{{"applied", count}, {"remaining_gaps", (*cursor)["gaps"]}};
}

// The handlers share ownership of the service holder and the HTTP client but keep only a reference
// to the runtime, which must outlive the dispatcher's use of them.
void register_im_commands(shell::Dispatcher& d, std::shared_ptr<const OutboxServiceHolder> service,
                          base::Runtime& runtime) {
  // One client for every range fetch of the process.
  auto client = std::make_shared<base::HttpClient>();
  d.add(
      "bda_im_cursor",
      [service](ImCursorArgs a) -> shell::Outcome {
        if (blank(a.conversation_id)) {
          return shell::err(
              BdaOutboxError::invalid_argument("conversation_id must be non-empty").to_json());
        }
        // The state is looked up on every call, so a service that is unavailable gives an error
        // for that call only.
        auto s = service->state();
        if (!s) return shell::err(s.error().to_json());
        auto r =
            with_conn(**s, [&](sql::Connection& c) { return read_cursor(c, a.conversation_id); });
        if (!r) return shell::err(r.error().to_json());
        return shell::ok(*r);
      },
      shell::Required<ImCursorArgs>{"args"});
  d.add(
      "bda_im_fetch_range",
      [service, &runtime, client](ImFetchRangeArgs a) -> shell::Outcome {
        auto s = service->state();
        if (!s) return shell::err(s.error().to_json());
        auto r = im_fetch_range(runtime, *client, **s, a, base::now_ms());
        if (!r) return shell::err(r.error().to_json());
        return shell::ok(*r);
      },
      shell::Required<ImFetchRangeArgs>{"args"});
}

}  // namespace outbox
