/*
 * Exposes the local copy's six operations as bridge commands. Each handler receives its decoded
 * `args` object and hands `run` a lambda, which gets a pooled connection and calls the matching
 * `local_copy` function; the JSON result or the error then becomes the command's outcome.
 */
#include "outbox/local_copy_commands.hpp"

#include "outbox/local_copy.hpp"

namespace outbox {

// The handlers capture `run` by value, and with it the shared `service`, so the holder stays alive
// as long as they do.
void register_local_copy_commands(shell::Dispatcher& d,
                                  std::shared_ptr<const OutboxServiceHolder> service,
                                  OutboxCommandDeps deps) {
  using shell::Required;
  namespace lc = local_copy;
  // Runs `work` with a pooled connection of the open outbox database.
  auto run =
      [service](const std::function<Result<base::json>(sql::Connection&)>& work) -> shell::Outcome {
    // Looked up at each call, not at registration, so commands can be registered before the
    // database is open.
    auto state = service->state();
    if (!state) return shell::err(state.error().to_json());
    auto r = with_conn(**state, work);
    if (!r) return shell::err(r.error().to_json());
    return shell::ok(r.value());
  };
  d.add(
      "local_copy_store",
      [run, deps](lc::StoreArgs a) {
        // Capturing by reference works because `run` finishes the work before returning. The clock
        // is read once a connection is held, so time spent waiting for one doesn't age it.
        return run([&](sql::Connection& c) { return lc::store(c, a, deps.now_ms()); });
      },
      Required<lc::StoreArgs>{"args"});
  // No clock is needed: the time bound, `before`, comes with the arguments.
  d.add(
      "local_copy_remove",
      [run](lc::RemoveArgs a) { return run([&](sql::Connection& c) { return lc::remove(c, a); }); },
      Required<lc::RemoveArgs>{"args"});
  d.add(
      "local_copy_search",
      [run, deps](lc::SearchArgs a) {
        return run([&](sql::Connection& c) { return lc::search(c, a, deps.now_ms()); });
      },
      Required<lc::SearchArgs>{"args"});
  d.add(
      "local_copy_open",
      [run](lc::OpenArgs a) { return run([&](sql::Connection& c) { return lc::open(c, a); }); },
      Required<lc::OpenArgs>{"args"});
  d.add(
      "local_copy_wipe",
      [run](lc::WipeArgs a) { return run([&](sql::Connection& c) { return lc::wipe(c, a); }); },
      Required<lc::WipeArgs>{"args"});
  d.add(
      "local_copy_settings",
      [run, deps](lc::SettingsArgs a) {
        return run([&](sql::Connection& c) { return lc::settings(c, a, deps.now_ms()); });
      },
      Required<lc::SettingsArgs>{"args"});
}

}  // namespace outbox
