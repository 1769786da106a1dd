#pragma once
// The task runtime: an elastic thread pool, stop tokens, timers and a
// one-permit wake signal.
//
// Every task of this program may block (keyring, SQLite, HTTP), so instead
// of multiplexing tasks over a fixed set of threads the pool grows a thread
// whenever no idle one is available. A blocking call therefore never starves
// other work. Idle threads exit after a while; shutdown() asks every task to
// stop through its stop token and joins every thread, so nothing is left
// running detached when the runtime is destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

// Notify-one with a single stored permit: a notify given while nobody waits
// is kept and consumed by the next wait; several collapse into one.
class WakeSignal {
 public:
  void notify();
  // True when woken (a stored permit counts), false after `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);
  // As above, but also returns false as soon as `stop` is requested.
  bool wait_for(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// Sleeps for `d` unless `stop` is requested first. Returns false when stopped.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d);

// A fixed-period ticker whose first tick is immediate. Missed ticks are not
// replayed: after an overrun the next tick is one period after the late one.
class Interval {
 public:
  explicit Interval(std::chrono::milliseconds period) : period_(period) {}
  // Waits for the next tick; false when `stop` was requested.
  bool tick(std::stop_token stop);

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_{};
  bool started_ = false;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return done_ != nullptr; }
  bool is_finished() const { return !done_ || done_->load(); }
  // True when the runtime was shutting down and never ran the task.
  bool rejected() const { return rejected_; }

 private:
  friend class Runtime;
  std::shared_ptr<std::atomic<bool>> done_;
  bool rejected_ = false;
};

class Runtime {
 public:
  explicit Runtime(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on a pool thread. The token is the runtime's stop token.
  // After shutdown() has begun, new tasks are dropped and their handle reads
  // finished.
  TaskHandle spawn(std::function<void(std::stop_token)> fn);

  // Runs `fn` on a pool thread and hands back its result (or exception).
  template <class F>
  auto spawn_blocking(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    if (!submit([task](std::stop_token) { (*task)(); })) {
      // Dropping the packaged task breaks the promise: the caller sees
      // std::future_error(broken_promise) and maps it to its join error.
      task.reset();
    }
    return fut;
  }

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }

  // Requests stop and waits for every running task to return. Idempotent.
  void shutdown();

  // Number of tasks queued or running (tests use it to prove nothing leaked).
  size_t active_tasks() const;

  static Runtime& global();

 private:
  bool submit(std::function<void(std::stop_token)> fn);
  void worker_main();
  void reap_locked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_idle_cv_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> exited_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool closed_ = false;
  std::stop_source stop_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace base
