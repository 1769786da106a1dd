#pragma once
// The command dispatcher: a table of named commands with typed arguments.
//
// A call names a command and passes one JSON object of arguments. Arguments
// are converted before the body runs; a missing or mistyped argument is
// refused with the dispatcher's own text and the body never sees it. Bodies
// run on the runtime's pool and may block. Every call is answered exactly
// once: with the body's result, or with an error in the one wire shape (see
// wire_error): the body's error value, the dispatcher's refusal, or the
// failure of a body that threw.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/bridge/joiner.hpp"

namespace shell {

using base::json;

// An ordered stream of messages from one command call back to its caller.
class Channel {
 public:
  virtual ~Channel() = default;
  // False when the message could not be delivered (the caller is gone).
  virtual bool send(const json& message) = 0;
  // The id the page gave the channel ("$channel"), so a later call can name it.
  const std::string& id() const { return id_; }
  void bind_id(std::string id) { id_ = std::move(id); }
  // Lets this channel's messages that wait together for the page be joined
  // by `joiner` (a fast stream's pieces reach a busy page as fewer messages).
  void join_waiting(std::shared_ptr<const MessageJoiner> joiner) { joiner_ = std::move(joiner); }
  const std::shared_ptr<const MessageJoiner>& joiner() const { return joiner_; }

 private:
  std::string id_;
  std::shared_ptr<const MessageJoiner> joiner_;
};

// What answers a call: ok=true with the result, ok=false with the error value.
using Reply = std::function<void(bool ok, json value)>;
// Turns a channel argument's name into a channel bound to the calling page.
using ChannelFactory = std::function<std::shared_ptr<Channel>(const std::string& name)>;

// A command body's outcome: the result, or the command's own error value.
using Outcome = base::Result<json, json>;
inline Outcome ok(json v = nullptr) {
  return Outcome(std::move(v));
}
inline Outcome err(json v) {
  return base::fail(std::move(v));
}

// Argument descriptors. The value handed to the body has the descriptor's `type`.
template <class T>
struct Required {
  using type = T;
  const char* key;
};
template <class T>
struct Optional {
  using type = std::optional<T>;
  const char* key;
};
struct ChannelArg {
  using type = std::shared_ptr<Channel>;
  const char* key;
};
// A channel the caller may leave out (null then).
struct OptionalChannelArg {
  using type = std::shared_ptr<Channel>;
  const char* key;
};

// Every error a call answers with has one shape on the wire:
// {"kind": …, "message": a sentence a person can read, …the kind's own
// members ("detail", "status", "retryable", …)}. A body's error value is
// brought into it here: a plain text becomes {"kind": "command", "message":
// text}, an object without a readable "message" gets one.
json wire_error(json value);
json wire_error(const std::string& kind, const std::string& message);

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Dispatcher {
 public:
  explicit Dispatcher(base::Runtime& runtime) : runtime_(runtime) {}
  // Waits for calls still being answered, so no task outlives the table.
  ~Dispatcher() { wait_idle(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers `name`. `body` receives the converted arguments in descriptor order
  // and returns an Outcome. Replaces an earlier registration of the name.
  template <class F, class... Args>
  void add(const std::string& name, F body, Args... descriptors) {
    Entry entry;
    entry.invoke = [name, body = std::move(body), descriptors...](
                       const json& args,
                       const ChannelFactory& channels) -> std::function<Outcome()> {
      // Conversion happens here, on the caller's thread, so argument errors
      // are known before any task is spawned.
      // Braced initialisation converts the arguments left to right, so the
      // first bad argument in table order is the one reported.
      std::tuple<typename Args::type...> values{convert(name, args, channels, descriptors)...};
      return [body, values = std::move(values)]() mutable { return std::apply(body, values); };
    };
    std::lock_guard lk(mu_);
    table_[name] = std::move(entry);
  }

  bool has(const std::string& name) const;

  // Answers through `reply` exactly once, possibly from another thread.
  void dispatch(const std::string& name, const json& args, const ChannelFactory& channels,
                Reply reply);

  // Number of calls whose answer has not been sent yet.
  size_t in_flight() const;
  // Blocks until every call dispatched so far has been answered.
  void wait_idle() const;

 private:
  struct Entry {
    std::function<std::function<Outcome()>(const json&, const ChannelFactory&)> invoke;
  };

  static std::string arg_error(const std::string& name, const char* key,
                               const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + name + "`: " + reason;
  }
  static const json* lookup(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  }

  template <class T>
  static T convert(const std::string& name, const json& args, const ChannelFactory&,
                   const Required<T>& arg) {
    const json* v = lookup(args, arg.key);
    if (!v) {
      throw ArgumentError(
          arg_error(name, arg.key, "command " + name + " missing required key " + arg.key));
    }
    try {
      return base::FromJson<T>::convert(*v);
    } catch (const base::ConvertError& e) {
      throw ArgumentError(arg_error(name, arg.key, e.what()));
    }
  }
  template <class T>
  static std::optional<T> convert(const std::string& name, const json& args, const ChannelFactory&,
                                  const Optional<T>& arg) {
    const json* v = lookup(args, arg.key);
    if (!v || v->is_null()) return std::nullopt;
    try {
      return base::FromJson<T>::convert(*v);
    } catch (const base::ConvertError& e) {
      throw ArgumentError(arg_error(name, arg.key, e.what()));
    }
  }
  static std::shared_ptr<Channel> convert(const std::string& name, const json& args,
                                          const ChannelFactory& channels, const ChannelArg& arg);
  static std::shared_ptr<Channel> convert(const std::string& name, const json& args,
                                          const ChannelFactory& channels,
                                          const OptionalChannelArg& arg) {
    const json* v = lookup(args, arg.key);
    if (!v || v->is_null()) return nullptr;
    return convert(name, args, channels, ChannelArg{arg.key});
  }

  base::Runtime& runtime_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  mutable std::mutex calls_mu_;
  mutable std::condition_variable calls_cv_;
  size_t in_flight_ = 0;
};

}  // namespace shell
