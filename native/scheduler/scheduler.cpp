/*
 * Runs jobs on a timer and, in one of them, asks for a refresh when the stored token is close to
 * expiry. start_scheduler fills a JobScheduler and then starts it, in that order, because add
 * refuses once started_ is set. start spawns one loop per job. The token job passes check_and_emit
 * to spawn_blocking, and there the record goes from the credential store through the JSON parser
 * to the expiry comparison.
 */
#include "scheduler/scheduler.hpp"

#include "base/trace.hpp"

namespace scheduler {

using base::trace::Level;

namespace {
constexpr const char* kTokenJob = "brindlecot_desktop_lib::scheduler::jobs::token_refresh_check";
constexpr const char* kFlushJob = "brindlecot_desktop_lib::scheduler::jobs::offline_queue_flush";
constexpr const char* kTaintJob = "brindlecot_desktop_lib::scheduler::jobs::taint_cache_sync";
}  // namespace

// Nothing is remembered between calls, so the refresh event is sent again on each run for as long
// as the stored expiry stays inside the window. A failure handled here is logged and ends this
// check only; the next run reads the store afresh.
void check_and_emit(const TokenCheckDeps& deps) {
  auto entry = deps.store->open(deps.service, kTokenAccount);
  if (!entry) {
    base::trace::event(Level::Warn, kTokenJob,
                       "token_refresh_check: failed to create keychain entry",
                       {{"error", entry.error().message}});
    return;
  }
  auto text = deps.store->get(*entry);
  if (!text) {
    // Having no entry is the normal signed-out state, so it is logged at Debug rather than as a
    // warning.
    if (text.error().no_entry) {
      base::trace::event(Level::Debug, kTokenJob,
                         "token_refresh_check: no token in keychain (not signed in)");
    } else {
      base::trace::event(Level::Warn, kTokenJob, "token_refresh_check: keychain read failed",
                         {{"error", text.error().message}});
    }
    return;
  }
  int64_t expires_at = 0;
  std::string parse_error;
  auto doc = base::parse(*text, &parse_error);
  try {
    // Thrown so that text that is not JSON ends in the same handler as a record without a usable
    // expiry.
    if (!doc) throw base::ConvertError(parse_error);
    base::require_object(*doc, "StoredTokens");
    expires_at = base::field<int64_t>(*doc, "expires_at_unix_seconds");
  } catch (const base::ConvertError& e) {
    base::trace::event(Level::Warn, kTokenJob, "token_refresh_check: failed to parse token JSON",
                       {{"error", e.what()}});
    return;
  }
  int64_t remaining = expires_at - deps.now_secs();
  // The comparison is strict: 299 seconds left emits, 300 does not. An expired token gives a
  // negative remainder and so emits too.
  if (remaining < kRefreshWindowSecs) {
    base::trace::event(Level::Info, kTokenJob,
                       "token_refresh_check: token expiry imminent, refresh requested",
                       {{"remaining_secs", std::to_string(remaining)}});
    if (auto err = deps.emit(kRefreshEvent, nullptr)) {
      base::trace::event(Level::Warn, kTokenJob, "token_refresh_check: failed to emit event",
                         {{"error", *err}});
    }
  } else {
    base::trace::event(Level::Debug, kTokenJob, "token_refresh_check: token OK",
                       {{"remaining_secs", std::to_string(remaining)}});
  }
}

base::Result<void, std::string> JobScheduler::add(Job job) {
  if (started_) return base::fail(std::string("scheduler already started"));
  // The period is the only pause in a job's loop, so zero or less would leave nothing between
  // runs.
  if (job.period.count() <= 0) return base::fail("job " + job.name + " has no period");
  jobs_.push_back(std::move(job));
  return {};
}

base::Result<void, std::string> JobScheduler::start() {
  if (started_) return base::fail(std::string("scheduler already started"));
  // Set before the first spawn and kept when a spawn is rejected, so a second start can never give
  // a job two loops.
  started_ = true;
  for (const auto& job : jobs_) {
    // The job is captured by value, so its loop does not depend on jobs_ or on this object staying
    // alive.
    auto h = runtime_.spawn([job](std::stop_token stop) {
      // A run that overruns its period delays the next one; runs never overlap.
      while (base::sleep_for(stop, job.period)) job.run();
    });
    if (h.rejected()) return base::fail(std::string("runtime is shutting down"));
  }
  return {};
}

base::Result<std::shared_ptr<JobScheduler>, std::string> start_scheduler(base::Runtime& runtime,
                                                                         TokenCheckDeps deps) {
  auto s = std::make_shared<JobScheduler>(runtime);
  auto token_job = Job{"token_refresh_check", std::chrono::seconds(30), [deps, &runtime] {
                         // The keychain read blocks; keep it off the job's own loop.
                         auto f = runtime.spawn_blocking([&deps] { check_and_emit(deps); });
                         // An exception that left this function would also leave the loop in
                         // start, and the token would no longer be checked.
                         try {
                           // The blocking task borrows deps by reference, so this wait must stay.
                           // It also keeps the next check from starting before this one is done.
                           f.get();
                         } catch (const std::exception&) {
                         }
                       }};
  base::trace::event(Level::Info, kTokenJob,
                     "token_refresh_check job registered (every 30s, 300s window)");
  if (auto r = s->add(std::move(token_job)); !r) return base::fail(r.error());

  auto flush_job = Job{"offline_queue_flush", std::chrono::seconds(300), [] {
                         base::trace::event(Level::Debug, kFlushJob,
                                            "offline queue flush — not yet implemented");
                       }};
  base::trace::event(Level::Info, kFlushJob, "offline_queue_flush job registered (every 5m)");
  if (auto r = s->add(std::move(flush_job)); !r) return base::fail(r.error());

  auto taint_job =
      Job{"taint_cache_sync", std::chrono::seconds(900), [] {
            base::trace::event(Level::Debug, kTaintJob, "taint cache sync — not yet implemented");
          }};
  base::trace::event(Level::Info, kTaintJob, "taint_cache_sync job registered (every 15m)");
  if (auto r = s->add(std::move(taint_job)); !r) return base::fail(r.error());

  // Comes last because start only spawns the jobs added before it.
  if (auto r = s->start(); !r) return base::fail(r.error());
  base::trace::event(Level::Info, kTarget, "background scheduler started");
  return s;
}

}  // namespace scheduler
