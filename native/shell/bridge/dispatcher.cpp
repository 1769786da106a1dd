/*
 * Runs a named command and passes its answer to the caller's Reply. dispatch counts the call,
 * finds the entry, converts the arguments on the calling thread and spawns the body. Results and
 * refusals go through one finish closure, which brings errors into the wire shape, replies and
 * only then lowers in_flight_, the count wait_idle waits on. mu_ guards the table and calls_mu_
 * the count; dispatch never holds both.
 */
#include "shell/bridge/dispatcher.hpp"

namespace shell {

namespace {

// Guards the exactly-once promise: later answers are ignored.
class OnceReply {
 public:
  explicit OnceReply(Reply r) : reply_(std::move(r)) {}
  void operator()(bool ok, json v) {
    bool expected = false;
    // Only the first caller can turn done_ from false to true, even when two threads answer
    // together.
    if (done_.compare_exchange_strong(expected, true)) reply_(ok, std::move(v));
  }

 private:
  Reply reply_;
  std::atomic<bool> done_{false};
};

}  // namespace

json wire_error(const std::string& kind, const std::string& message) {
  return json{{"kind", kind}, {"message", message}};
}

json wire_error(json value) {
  if (value.is_string()) return wire_error("command", value.get<std::string>());
  if (!value.is_object()) return wire_error("command", "The command failed: " + base::dump(value));
  auto kind = value.find("kind");
  // Settled before the message, because the fallback text below reads kind as a string: {"kind":
  // "net"} gets the message "The command failed (net)".
  if (kind == value.end() || !kind->is_string()) value["kind"] = "command";
  auto message = value.find("message");
  if (message == value.end() || !message->is_string() || message->get<std::string>().empty()) {
    auto detail = value.find("detail");
    value["message"] = detail != value.end() && detail->is_string() && !detail->empty()
                           ? detail->get<std::string>()
                           : "The command failed (" + value["kind"].get<std::string>() + ")";
  }
  return value;
}

std::shared_ptr<Channel> Dispatcher::convert(const std::string& name, const json& args,
                                             const ChannelFactory& channels,
                                             const ChannelArg& arg) {
  const json* v = lookup(args, arg.key);
  if (!v) {
    throw ArgumentError(
        arg_error(name, arg.key, "command " + name + " missing required key " + arg.key));
  }
  auto it = v->is_object() ? v->find("$channel") : v->end();
  if (!v->is_object() || it == v->end() || !it->is_string()) {
    std::string reason;
    try {
      // Called only for its wording; the text is rethrown as an ArgumentError that names the
      // command and the key.
      base::throw_invalid_type(*v, "a channel");
    } catch (const base::ConvertError& e) {
      reason = e.what();
    }
    throw ArgumentError(arg_error(name, arg.key, reason));
  }
  auto ch = channels ? channels(it->get<std::string>()) : nullptr;
  if (!ch) throw ArgumentError(arg_error(name, arg.key, "channel unavailable"));
  ch->bind_id(it->get<std::string>());
  return ch;
}

bool Dispatcher::has(const std::string& name) const {
  std::lock_guard lk(mu_);
  return table_.count(name) != 0;
}

void Dispatcher::dispatch(const std::string& name, const json& args, const ChannelFactory& channels,
                          Reply reply) {
  auto once = std::make_shared<OnceReply>(std::move(reply));
  {
    std::lock_guard lk(calls_mu_);
    ++in_flight_;
  }
  // An error that already has a kind and a message passes through wire_error unchanged. The count
  // drops after the reply has returned, so wait_idle also covers the reply itself.
  auto finish = [this, once](bool ok, json v) {
    (*once)(ok, ok ? std::move(v) : wire_error(std::move(v)));
    std::lock_guard lk(calls_mu_);
    // Notified under the lock, so a waiting destructor cannot go on to destroy calls_cv_ during
    // the call.
    if (--in_flight_ == 0) calls_cv_.notify_all();
  };

  std::function<std::function<Outcome()>(const json&, const ChannelFactory&)> invoke;
  {
    std::lock_guard lk(mu_);
    auto it = table_.find(name);
    // Copied out so that neither the conversion nor the body runs under mu_; replacing the command
    // meanwhile does not affect this call.
    if (it != table_.end()) invoke = it->second.invoke;
  }
  if (!invoke) {
    finish(false, wire_error("unknown_command", "Command " + name + " not found"));
    return;
  }

  std::function<Outcome()> run;
  try {
    run = invoke(args, channels);
  } catch (const ArgumentError& e) {
    finish(false, wire_error("invalid_argument", e.what()));
    return;
  }

  auto handle = runtime_.spawn([run = std::move(run), finish, name](std::stop_token) mutable {
    try {
      Outcome out = run();
      if (out.ok()) {
        finish(true, std::move(out).value());
      } else {
        finish(false, std::move(out).error());
      }
    } catch (const std::exception& e) {
      // Also reached when the reply itself throws: OnceReply then ignores this second answer, but
      // finish still lowers the count.
      finish(false, wire_error("internal", "command " + name + " failed: " + e.what()));
    } catch (...) {
      finish(false, wire_error("internal", "command " + name + " failed"));
    }
  });
  if (handle.rejected()) {
    // The body will not run, so the call is answered here; otherwise in_flight_ would stay above
    // zero and wait_idle would block forever.
    finish(false, wire_error("shutting_down",
                             "command " + name + " failed: application is shutting down"));
  }
}

size_t Dispatcher::in_flight() const {
  std::lock_guard lk(calls_mu_);
  return in_flight_;
}

// Must not be called from a body or a reply, whose own call is still counted and would wait for
// itself.
void Dispatcher::wait_idle() const {
  std::unique_lock lk(calls_mu_);
  calls_cv_.wait(lk, [&] { return in_flight_ == 0; });
}

}  // namespace shell
