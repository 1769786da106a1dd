#pragma once
// Periodic background jobs. One of them watches the stored sign-in token
// and asks the web client to refresh it shortly before it expires.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/credential_store.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace scheduler {

inline constexpr const char* kTarget = "brindlecot_desktop_lib::scheduler";
inline constexpr int64_t kRefreshWindowSecs = 300;
inline constexpr const char* kTokenAccount = "supabase_brindlecot_oauth_tokens";
inline constexpr const char* kRefreshEvent = "scheduler://token-refresh-needed";

// Broadcasts an event; returns the failure text when it could not.
using Emit =
    std::function<std::optional<std::string>(const std::string& event, const base::json& payload)>;

struct TokenCheckDeps {
  std::shared_ptr<credentials::CredentialStore> store;
  std::string service;  // the application identifier
  Emit emit;
  std::function<int64_t()> now_secs;  // Unix seconds; 0 before the epoch
};

// One token check: read the stored token record, emit the refresh event
// when fewer than 300 seconds remain (or it has expired).
void check_and_emit(const TokenCheckDeps& deps);

// A repeating job. Its first run comes one period after start.
struct Job {
  std::string name;
  std::chrono::milliseconds period;
  std::function<void()> run;
};

// Runs jobs on the runtime until the runtime stops.
class JobScheduler {
 public:
  explicit JobScheduler(base::Runtime& runtime) : runtime_(runtime) {}
  base::Result<void, std::string> add(Job job);
  base::Result<void, std::string> start();

 private:
  base::Runtime& runtime_;
  std::vector<Job> jobs_;
  bool started_ = false;
};

// Registers the three jobs and starts them. The error is logged by the
// caller; nothing retries.
base::Result<std::shared_ptr<JobScheduler>, std::string> start_scheduler(base::Runtime& runtime,
                                                                         TokenCheckDeps deps);

}  // namespace scheduler
