/*
 * Runs tasks on a pool whose workers share one queue under mu_, and provides the stoppable waits
 * that tasks use. submit queues a job and either starts a thread or wakes an idle one; workers
 * take jobs until they have idled too long or the pool closes. Threads that idled out leave their
 * ids in exited_ for a later submit to join. shutdown requests stop, drains the jobs, then closes
 * the pool and joins the rest.
 */
#include "base/runtime.hpp"

#include <algorithm>

namespace base {

void WakeSignal::notify() {
  {
    // Setting the permit under the mutex keeps a waiter from missing it between checking the
    // predicate and going to sleep.
    std::lock_guard lk(mu_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock lk(mu_);
  // The result is the predicate's final value, so a stored permit yields true even if stop was
  // already requested.
  if (!cv_.wait_for(lk, stop, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is constantly false, so only the stop request or the timeout ends the wait.
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// With a 100 ms period and a first tick at 0, a call at 30 sleeps until about 100 and sets next_
// to 200, so small delays do not add up. A call at 250 then returns at once and sets next_ to 350.
bool Interval::tick(std::stop_token stop) {
  auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    next_ = now + period_;
    return !stop.stop_requested();
  }
  // The cast truncates to whole milliseconds; the extra one keeps the sleep from ending before
  // next_.
  if (next_ > now) {
    if (!sleep_for(stop, std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now) +
                             std::chrono::milliseconds(1))) {
      return false;
    }
    next_ += period_;
  } else {
    next_ = now + period_;
  }
  return !stop.stop_requested();
}

Runtime::Runtime(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

Runtime::~Runtime() {
  shutdown();
}

Runtime& Runtime::global() {
  static Runtime rt;
  return rt;
}

TaskHandle Runtime::spawn(std::function<void(std::stop_token)> fn) {
  TaskHandle h;
  h.done_ = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared, so the task can set it after the handle is gone.
  auto done = h.done_;
  if (!submit([fn = std::move(fn), done](std::stop_token st) {
        try {
          fn(st);
        } catch (...) {
          // A task that throws only ends itself; callers observe it as finished.
        }
        done->store(true);
      })) {
    done->store(true);
    h.rejected_ = true;
  }
  return h;
}

bool Runtime::submit(std::function<void(std::stop_token)> fn) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    reap_locked(reaped);
    queue_.push_back(std::move(fn));
    // Counts queued jobs as well as running ones, so shutdown also waits for those not yet
    // started.
    ++running_;
    if (idle_ == 0) {
      threads_.emplace_back([this] { worker_main(); });
    } else {
      cv_.notify_one();
    }
  }
  // Joined outside the lock, so other callers do not wait for a thread to finish exiting.
  for (auto& t : reaped) t.join();
  return true;
}

// Needs mu_ held. Matching by id is exact because an id cannot be reused before its thread is
// joined.
void Runtime::reap_locked(std::vector<std::thread>& out) {
  if (exited_.empty()) return;
  for (auto id : exited_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  exited_.clear();
}

void Runtime::worker_main() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lk, idle_timeout_, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (!got || (queue_.empty() && closed_)) {
        // After closing, shutdown has taken over the thread list and joins this worker itself, so
        // no id is recorded.
        if (!closed_) exited_.push_back(std::this_thread::get_id());
        return;
      }
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    auto token = stop_.get_token();
    // Jobs run unlocked, so they can submit further work.
    lk.unlock();
    try {
      job(token);
    } catch (...) {
    }
    lk.lock();
    if (--running_ == 0) all_idle_cv_.notify_all();
  }
}

// Calling this from a pool task while the pool is open would wait for that very task and never
// return.
void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    if (!closed_) {
      stop_.request_stop();
      // Let queued and running tasks finish; they see the stop token.
      all_idle_cv_.wait(lk, [&] { return running_ == 0; });
      // Set only after the drain, as submit refuses work from here on; jobs submitted by draining
      // tasks are waited for too.
      closed_ = true;
    }
    threads.swap(threads_);
    exited_.clear();
  }
  // Wakes idle workers, which see closed_ with an empty queue and return; otherwise the joins
  // would last until their idle timeout.
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t Runtime::active_tasks() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace base
