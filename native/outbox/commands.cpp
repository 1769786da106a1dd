/*
 * Carries out the outbox commands: it checks their arguments, reads or changes the outbox table,
 * and turns each result into a reply for the dispatcher. Plain reads and deletes borrow a
 * connection through with_conn(), while changes that add to the backlog go through the state's
 * admission object so that its bounds stay true. Commands that make rows pending follow a fixed
 * order: change the table, emit the event, then wake the conversation's worker. Handlers look the
 * service up on each call, so registration does not need a ready state.
 */
#include "outbox/commands.hpp"

#include "base/clock.hpp"
#include "base/trace.hpp"
#include "base/ulid.hpp"
#include "outbox/session_commands.hpp"
#include "outbox/sql_error.hpp"
#include "outbox/telemetry.hpp"

// Only the shape of the arguments is settled here; enqueue() checks the values, such as the
// channel name and blank ids.
outbox::EnqueueArgs base::FromJson<outbox::EnqueueArgs>::convert(const base::json& v) {
  base::require_object(v, "EnqueueArgs");
  outbox::EnqueueArgs a;
  a.channel = base::field<std::string>(v, "channel");
  a.conversation_id = base::field<std::string>(v, "conversation_id");
  a.account_id = base::field<std::string>(v, "account_id");
  a.payload = base::field<base::json>(v, "payload");
  a.metadata = base::optional_field<base::json>(v, "metadata");
  return a;
}

outbox::ListArgs base::FromJson<outbox::ListArgs>::convert(const base::json& v) {
  base::require_object(v, "ListArgs");
  return {base::optional_field<std::vector<std::string>>(v, "states"),
          base::optional_field<std::string>(v, "channel"),
          base::optional_field<uint32_t>(v, "limit"),
          base::optional_field<bool>(v, "with_payload").value_or(false)};
}

outbox::StatusArgs base::FromJson<outbox::StatusArgs>::convert(const base::json& v) {
  base::require_object(v, "StatusArgs");
  return {base::optional_field<std::string>(v, "channel"),
          base::optional_field<std::string>(v, "conversation_id")};
}

outbox::IdArgs base::FromJson<outbox::IdArgs>::convert(const base::json& v) {
  base::require_object(v, "IdArgs");
  return {base::field<std::string>(v, "id")};
}

namespace outbox {

namespace {

// An empty string is blank too, because the search finds nothing in it. Only ASCII white space
// counts: " \t" is blank, " a" is not.
bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Both the default filter of list() and the set of states that list() and status() recognise; a
// state missing here is dropped from their results.
const char* const kStates[] = {"pending", "in_flight", "failed_terminal"};

bool is_state(const std::string& s) {
  for (const char* k : kStates) {
    if (s == k) return true;
  }
  return false;
}

}  // namespace

// Runs `work` before returning, so the lambdas passed in may capture their caller's locals by
// reference. Errors returned by `work` pass through unchanged, while a thrown std::exception
// becomes a join error. The connection reference must not be kept after `work` ends.
Result<base::json> with_conn(OutboxState& state,
                             const std::function<Result<base::json>(sql::Connection&)>& work) {
  // Command bodies already run on the runtime's elastic pool, where blocking
  // is allowed; handing the work to yet another pool thread would only add
  // two thread switches per statement.
  auto pool = state.pool();
  if (!pool) return base::fail(pool.error());
  try {
    auto conn = (*pool)->get();
    if (!conn) return base::fail(conn.error());
    return work(**conn);
  } catch (const std::exception& e) {
    return base::fail(BdaOutboxError::join(e.what()));
  }
}

// The match is exact and case-sensitive, so "AI" is refused. Callers rely on a success here to
// dereference channel_from() on the same text later.
Result<base::Unit> validate_channel(const std::string& channel) {
  if (channel_from(channel)) return base::Unit{};
  return base::fail(BdaOutboxError::invalid_argument("channel must be 'ai', 'im' or 'chat', got '" +
                                                     channel + "'"));
}

namespace {

// Starts the conversation's worker if it has none and wakes it.
void wake_conversation(const std::shared_ptr<OutboxState>& state,
                       const std::shared_ptr<DrainRegistry>& drains,
                       const TransportRegistry* transports, Channel channel,
                       const std::string& conversation_id) {
  // Without drains or transports nothing is started, and the row simply stays pending in the
  // table.
  if (!drains || !transports) return;
  // The worker is arranged before the notification so that there is one to receive it. Only the AI
  // channel is given the writer; the others get a null pointer.
  DrainRegistry::spawn_worker_if_needed(drains, state, transports->for_channel(channel), channel,
                                        conversation_id,
                                        channel == Channel::Ai ? transports->writer : nullptr);
  drains->notify_for(channel, conversation_id)->notify();
}

}  // namespace

// All checks come before the insert, so a refused request leaves no row, event or worker behind.
// Once admit() has succeeded, the call can no longer fail through an error result, and the
// remaining steps only announce the row.
Result<base::json> enqueue(const OutboxCommandDeps& deps, const std::shared_ptr<OutboxState>& state,
                           const std::shared_ptr<DrainRegistry>& drains,
                           const TransportRegistry* transports, const EnqueueArgs& a) {
  if (auto v = validate_channel(a.channel); !v) return base::fail(v.error());
  if (base::trace::enabled(base::trace::Level::Info, "outbox.enqueue")) {
    // The conversation id is traced as a hash, not in the clear.
    base::trace::event(base::trace::Level::Info, "outbox.enqueue", "enqueueing",
                       {{"channel", a.channel},
                        {"conversation_id_hash", hash_conversation_id(a.conversation_id)}});
  }
  if (blank(a.conversation_id))
    return base::fail(BdaOutboxError::invalid_argument("conversation_id must be non-empty"));
  if (blank(a.account_id))
    return base::fail(BdaOutboxError::invalid_argument("account_id must be non-empty"));
  if (auto v = state->verify_account(a.account_id); !v) return base::fail(v.error());
  // The limit applies to the bytes of the serialised JSON, which is also what gets stored, not to
  // the text the caller sent. A payload of exactly kMaxPayloadBytes is accepted.
  std::string payload = base::dump(a.payload);
  if (payload.size() > kMaxPayloadBytes) {
    return base::fail(BdaOutboxError::payload_too_large(static_cast<int64_t>(payload.size())));
  }

  auto pool = state->pool();
  if (!pool) return base::fail(pool.error());
  NewRow row;
  // One clock reading serves the id, the enqueue time and the expiry, so they agree. A ULID begins
  // with its millisecond timestamp, so ids from different milliseconds sort by enqueue time.
  row.enqueued_at = deps.now_ms();
  row.id = base::new_ulid(base::OsRandom::instance(), row.enqueued_at);
  row.channel = a.channel;
  row.conversation_id = a.conversation_id;
  row.account_id = a.account_id;
  // AI rows live for 24 hours and the others for 7 days, in milliseconds: an AI row enqueued at
  // 1,000 expires at 86,401,000. The addition saturates, so an extreme clock value cannot wrap
  // round to an expiry in the past.
  row.expires_at = base::sat_add(row.enqueued_at,
                                 a.channel == "ai" ? int64_t{86'400'000} : int64_t{604'800'000});
  // The fingerprint has to be taken before the payload is moved into the row below.
  row.fingerprint = compute_fingerprint(payload);
  // An explicit JSON null is treated like missing metadata, so the column does not receive the
  // text "null".
  if (a.metadata && !a.metadata->is_null()) row.metadata = base::dump(*a.metadata);
  row.payload = std::move(payload);
  auto waiting = state->admission().admit(*pool, row);
  if (!waiting) return base::fail(waiting.error());
  const int64_t count = *waiting;
  // The count excludes the new row, so the warning starts with the row that makes the backlog
  // 1,000: 999 were waiting before it. Below that level should_warn_backpressure() is not even
  // asked.
  const bool warn =
      count >= kWarnBackpressure && state->should_warn_backpressure(a.channel, a.account_id);
  const std::string& id = row.id;

  // admit() returns success only after the commit, so listeners that react to this event can
  // already read the row.
  state->emit_event("outbox://enqueued", base::json{{"channel", a.channel}, {"id", id}});
  if (warn) {
    state->emit_event("outbox://backpressure_warn",
                      base::json{{"account_id", a.account_id},
                                 {"channel", a.channel},
                                 {"pending", base::sat_add(count, int64_t{1})}});
  }
  // The dereference relies on validate_channel() having accepted this channel at the top.
  wake_conversation(state, drains, transports, *channel_from(a.channel), a.conversation_id);
  return base::json{{"id", id}, {"backpressure_warn", warn}};
}

Result<base::json> list(OutboxState& state, const ListArgs& args) {
  if (args.channel) {
    if (auto v = validate_channel(*args.channel); !v) return base::fail(v.error());
  }
  std::vector<std::string> states;
  // Unknown state names are dropped silently, and a missing filter means every state in kStates.
  for (const auto& s :
       args.states.value_or(std::vector<std::string>(std::begin(kStates), std::end(kStates)))) {
    if (is_state(s)) states.push_back(s);
  }
  // A filter that was given but has no known state matches nothing, rather than falling back to
  // all states; no connection is needed for that answer.
  if (states.empty()) return base::json{{"rows", base::json::array()}, {"total", 0}};
  uint32_t limit = args.limit.value_or(200);
  // Out-of-range limits are clamped instead of refused: 0 becomes 1 and 900 becomes 500.
  if (limit == 0) limit = 1;
  if (limit > 500) limit = 500;

  // Only parameter numbers go into the SQL text; the values are bound. Two states with a channel
  // give "state IN (?1,?2) AND channel = ?3", and the limit is then ?4.
  std::string placeholders;
  int n = 0;
  for (size_t i = 0; i < states.size(); ++i) {
    if (i) placeholders += ",";
    placeholders += "?" + std::to_string(++n);
  }
  std::string where = "WHERE state IN (" + placeholders + ")";
  // Zero means that there is no channel filter, which works because SQL parameters are numbered
  // from 1.
  int channel_param = 0;
  if (args.channel) {
    channel_param = ++n;
    where += " AND channel = ?" + std::to_string(channel_param);
  }
  const int limit_param = ++n;
  // The id breaks ties between rows enqueued in the same millisecond, so the limit cuts the list
  // at a repeatable place.
  const std::string select =
      "SELECT id, channel, conversation_id, account_id, state, attempts, enqueued_at, not_before, "
      "expires_at, last_error, waiting, payload FROM outbox " +
      where + " ORDER BY enqueued_at DESC, id LIMIT ?" + std::to_string(limit_param);
  // Uses the same filter without the limit, so `total` can be larger than the number of rows
  // returned.
  const std::string count = "SELECT COUNT(*) FROM outbox " + where;

  return with_conn(state, [&](sql::Connection& c) -> Result<base::json> {
    // Both statements share the filter's parameter numbers, so one binder serves them; the limit
    // exists only in the select and is bound separately.
    auto bind_filters = [&](sql::Statement& st) {
      for (size_t i = 0; i < states.size(); ++i) st.bind(static_cast<int>(i + 1), states[i]);
      if (channel_param) st.bind(channel_param, *args.channel);
    };
    auto st = c.prepare(select);
    if (!st) return sql_fail(st.error());
    bind_filters(*st);
    st->bind(limit_param, static_cast<int64_t>(limit));
    base::json rows = base::json::array();
    for (;;) {
      auto row = st->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      // The column numbers follow the order of the select list above, so the two must be changed
      // together.
      rows.push_back(
          base::json{{"id", st->column_text(0)},
                     {"channel", st->column_text(1)},
                     {"conversation_id", st->column_text(2)},
                     {"account_id", st->column_text(3)},
                     {"state", st->column_text(4)},
                     {"attempts", st->column_int64(5)},
                     {"enqueued_at", st->column_int64(6)},
                     {"not_before", st->column_int64(7)},
                     {"expires_at", st->column_int64(8)},
                     {"last_error",
                      st->column_is_null(9) ? base::json(nullptr) : base::json(st->column_text(9))},
                     {"waiting", st->column_int64(10) == 1}});
      // Without with_payload the key is left out altogether, which callers can tell apart from a
      // null payload.
      if (args.with_payload) {
        // A payload the outbox stored is JSON it wrote itself; one that
        // does not parse is shown as absent rather than failing the list.
        auto parsed = base::parse(st->column_blob(11));
        rows.back()["payload"] = parsed ? std::move(*parsed) : base::json(nullptr);
      }
    }
    auto ct = c.prepare(count);
    if (!ct) return sql_fail(ct.error());
    bind_filters(*ct);
    auto has = ct->step();
    if (!has) return sql_fail(has.error());
    return base::json{{"rows", std::move(rows)}, {"total", ct->column_int64(0)}};
  });
}

Result<base::json> status(OutboxState& state, const StatusArgs& args) {
  if (args.channel) {
    if (auto v = validate_channel(*args.channel); !v) return base::fail(v.error());
  }
  return with_conn(state, [&](sql::Connection& c) -> Result<base::json> {
    // A filter that is not set is bound as NULL, which makes its half of the condition true for
    // every row; one statement thus covers all four combinations.
    auto st = c.prepare(
        "SELECT state, COUNT(*) FROM outbox WHERE (?1 IS NULL OR channel = ?1) AND (?2 IS NULL OR "
        "conversation_id = ?2) GROUP BY state");
    if (!st) return sql_fail(st.error());
    st->bind(1, args.channel).bind(2, args.conversation_id);
    // GROUP BY returns no row for a state that has none, so the zeros are set first. With three
    // pending rows and nothing else, the other two keys still read 0.
    base::json out{{"pending", 0}, {"in_flight", 0}, {"failed_terminal", 0}};
    for (;;) {
      auto row = st->step();
      if (!row) return sql_fail(row.error());
      if (!*row) break;
      auto s = st->column_text(0);
      if (is_state(s)) out[s] = st->column_int64(1);
    }
    return out;
  });
}

namespace {

// Looks the row's state up: NotFound when there is no such row, the SQL
// error when the look-up itself fails.
Result<std::string> state_of(sql::Connection& c, const std::string& id) {
  auto st = c.prepare("SELECT state FROM outbox WHERE id = ?1");
  if (!st) return sql_fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return sql_fail(row.error());
  if (!*row) return base::fail(BdaOutboxError::not_found(id));
  return st->column_text(0);
}

}  // namespace

// Deletes the row and answers null on success; an in-flight row is refused with its state, an
// unknown id with not-found. It needs no admission turn, because a delete only lowers the true
// backlog and the stored bound stays an upper bound.
Result<base::json> cancel(OutboxState& state, const IdArgs& args) {
  if (blank(args.id)) return base::fail(BdaOutboxError::invalid_argument("id must be non-empty"));
  return with_conn(state, [&](sql::Connection& c) -> Result<base::json> {
    // One statement decides, so a worker that takes the row at the same
    // moment cannot have it reported as cancelled while it is being sent.
    // A failed row can be cancelled too: it will never be sent, and the
    // queue viewer and delivery marks offer its Cancel.
    auto del =
        c.prepare("DELETE FROM outbox WHERE id = ?1 AND state IN ('pending', 'failed_terminal')");
    if (!del) return sql_fail(del.error());
    auto deleted = del->bind(1, args.id).run();
    if (!deleted) return sql_fail(deleted.error());
    if (*deleted > 0) return base::json(nullptr);
    // Nothing deleted: say why from the row as it is now.
    auto s = state_of(c, args.id);
    if (!s) return base::fail(s.error());
    return base::fail(BdaOutboxError::not_cancellable(args.id, *s));
  });
}

namespace {

// Makes a failed row pending again; {channel, conversation_id} of the row.
Result<base::json> retry_failed_row(OutboxState& state, const std::string& id, int64_t now) {
  return with_conn(state, [&](sql::Connection& c) -> Result<base::json> {
    // This first look gives an unknown id or a row in another state its own error. It does not
    // settle the matter, since the row may change before the update, which therefore tests the
    // state again.
    auto s = state_of(c, id);
    if (!s) return base::fail(s.error());
    if (*s != "failed_terminal") return base::fail(BdaOutboxError::not_retryable(id, *s));
    // Only a row still failed is changed: a cancel at the same moment wins.
    auto upd = c.prepare(
        "UPDATE outbox SET state = 'pending', attempts = 0, not_before = ?2, last_error = NULL "
        "WHERE id = ?1 AND state = 'failed_terminal' RETURNING channel, conversation_id");
    if (!upd) return sql_fail(upd.error());
    upd->bind(1, id).bind(2, now);
    auto row = upd->step();
    if (!row) return sql_fail(row.error());
    // The row was failed a moment ago but no longer is, so its state is read again: a deleted row
    // reports not-found, a changed one its present state.
    if (!*row) {
      auto now_state = state_of(c, id);
      if (!now_state) return base::fail(now_state.error());
      return base::fail(BdaOutboxError::not_retryable(id, *now_state));
    }
    return base::json{{"channel", upd->column_text(0)}, {"conversation_id", upd->column_text(1)}};
  });
}

}  // namespace

Result<base::json> retry_terminal(const OutboxCommandDeps& deps,
                                  const std::shared_ptr<OutboxState>& state,
                                  const std::shared_ptr<DrainRegistry>& drains,
                                  const TransportRegistry* transports, const IdArgs& args) {
  if (blank(args.id)) return base::fail(BdaOutboxError::invalid_argument("id must be non-empty"));
  const int64_t now = deps.now_ms();
  // A failed row that becomes pending again joins the backlog.
  auto row = state->admission().reopen([&] { return retry_failed_row(*state, args.id, now); });
  if (!row) return base::fail(row.error());
  const auto channel_text = (*row)["channel"].get<std::string>();
  const auto conversation = (*row)["conversation_id"].get<std::string>();
  state->emit_event("outbox://enqueued", base::json{{"channel", channel_text}, {"id", args.id}});
  // The channel comes from the table, not from a checked argument, so text that names no channel
  // is tolerated: the row is pending, but no worker is woken.
  if (auto channel = channel_from(channel_text))
    wake_conversation(state, drains, transports, *channel, conversation);
  return base::json(nullptr);
}

// Makes failed rows marked as waiting pending again on the given channels and returns how many
// there were. Rows at or past their expiry are passed over, the exact complement of what
// purge_expired() deletes.
Result<int64_t> reopen_waiting(const OutboxCommandDeps& deps,
                               const std::shared_ptr<OutboxState>& state,
                               const std::shared_ptr<DrainRegistry>& drains,
                               const TransportRegistry* transports,
                               const std::vector<Channel>& channels) {
  const int64_t now = deps.now_ms();
  struct Reopened {
    std::string id, channel, conversation;
  };
  std::vector<Reopened> reopened;
  auto done = state->admission().reopen([&]() -> Result<base::json> {
    return with_conn(*state, [&](sql::Connection& c) -> Result<base::json> {
      auto upd = c.prepare(
          "UPDATE outbox SET state = 'pending', attempts = 0, not_before = ?1, waiting = 0, "
          "last_error = NULL WHERE state = 'failed_terminal' AND waiting = 1 AND expires_at > ?1 "
          "AND channel IN (?2, ?3, ?4) RETURNING id, channel, conversation_id");
      if (!upd) return sql_fail(upd.error());
      upd->bind(1, now);
      // The statement has three channel slots whatever the list's length, and spare ones get an
      // empty string, which is no channel's wire name. Entries after the third are ignored, so the
      // list should name each channel at most once.
      for (int i = 0; i < 3; ++i) {
        if (static_cast<size_t>(i) < channels.size())
          upd->bind(i + 2, std::string(wire_name(channels[static_cast<size_t>(i)])));
        else
          upd->bind(i + 2, std::string());
      }
      for (;;) {
        auto row = upd->step();
        if (!row) return sql_fail(row.error());
        if (!*row) break;
        // Rows are only collected here; events and wake-ups wait until the admission turn is over,
        // so they do not hold up enqueues.
        reopened.push_back({upd->column_text(0), upd->column_text(1), upd->column_text(2)});
      }
      return base::json(nullptr);
    });
  });
  if (!done) return base::fail(done.error());
  for (const auto& r : reopened) {
    state->emit_event("outbox://enqueued", base::json{{"channel", r.channel}, {"id", r.id}});
    if (auto channel = channel_from(r.channel))
      wake_conversation(state, drains, transports, *channel, r.conversation);
  }
  return static_cast<int64_t>(reopened.size());
}

// Goes by expiry alone, whatever the row's state; a row whose expires_at equals the current time
// is already removed. Like cancel(), it only shrinks the backlog and so takes no admission turn.
Result<base::json> purge_expired(const OutboxCommandDeps& deps, OutboxState& state) {
  const int64_t now = deps.now_ms();
  return with_conn(state, [&](sql::Connection& c) -> Result<base::json> {
    auto del = c.prepare("DELETE FROM outbox WHERE expires_at <= ?1");
    if (!del) return sql_fail(del.error());
    auto n = del->bind(1, now).run();
    if (!n) return sql_fail(n.error());
    return base::json{{"removed", *n}};
  });
}

// The arguments are parsed in full first, so nothing is recorded when they are refused.
Result<base::json> write_turn(const OutboxCommandDeps& deps, OutboxState& state,
                              const base::json& args) {
  auto turn = parse_turn_write(args);
  if (!turn) return base::fail(turn.error());
  auto kept = record_turn_write(state, *turn, deps.now_ms());
  if (!kept) return base::fail(kept.error());
  return base::json{{"id", turn->row.at("id")}, {"kept", *kept}};
}

// The handlers hold copies of the service pointer and the dependencies, so they do not depend on
// this function's locals once it has returned. A call made before the state is available gets an
// error, and a later one can succeed without registering again.
void register_outbox_commands(shell::Dispatcher& d,
                              std::shared_ptr<const OutboxServiceHolder> service,
                              OutboxCommandDeps deps) {
  using shell::Required;
  auto answer = [](const Result<base::json>& r) -> shell::Outcome {
    if (!r) return shell::err(r.error().to_json());
    return shell::ok(r.value());
  };
  // For commands that need nothing but the state. `fn` runs before this returns, which is why the
  // handlers below may pass lambdas that capture their arguments by reference.
  auto with_state =
      [service,
       answer](const std::function<Result<base::json>(OutboxState&)>& fn) -> shell::Outcome {
    auto s = service->state();
    if (!s) return answer(base::fail(s.error()));
    return answer(fn(**s));
  };
  d.add(
      "bda_outbox_enqueue",
      [service, deps, answer](EnqueueArgs a) -> shell::Outcome {
        // Enqueue needs the drains and transports as well, so it takes the whole service entry.
        // `held` has to stay in scope during the call, because the transports are passed on as a
        // raw pointer.
        auto held = service->get();
        if (!held || !held->state) return answer(base::fail(service->state().error()));
        return answer(enqueue(deps, held->state, held->drains, held->transports.get(), a));
      },
      Required<EnqueueArgs>{"args"});
  d.add(
      "bda_outbox_list",
      [with_state](ListArgs a) { return with_state([&](OutboxState& s) { return list(s, a); }); },
      Required<ListArgs>{"args"});
  d.add(
      "bda_outbox_status",
      [with_state](StatusArgs a) {
        return with_state([&](OutboxState& s) { return status(s, a); });
      },
      Required<StatusArgs>{"args"});
  d.add(
      "bda_outbox_cancel",
      [with_state](IdArgs a) { return with_state([&](OutboxState& s) { return cancel(s, a); }); },
      Required<IdArgs>{"args"});
  d.add(
      "bda_outbox_retry_terminal",
      [service, deps, answer](IdArgs a) -> shell::Outcome {
        // Retry wakes a worker just as enqueue does, so it needs the same full entry rather than
        // with_state.
        auto held = service->get();
        if (!held || !held->state) return answer(base::fail(service->state().error()));
        return answer(retry_terminal(deps, held->state, held->drains, held->transports.get(), a));
      },
      Required<IdArgs>{"args"});
  // Takes the raw JSON because write_turn() does its own parsing and reports bad input as an
  // outbox error.
  d.add(
      "bda_outbox_write_turn",
      [deps, with_state](base::json a) {
        return with_state([&](OutboxState& s) { return write_turn(deps, s, a); });
      },
      Required<base::json>{"args"});
  d.add("bda_outbox_purge_expired", [deps, with_state]() {
    return with_state([&](OutboxState& s) { return purge_expired(deps, s); });
  });
}

}  // namespace outbox
