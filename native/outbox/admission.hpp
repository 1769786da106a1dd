#pragma once
// Admission of new outbox rows: the back-pressure count and the insert.
//
// Enqueues that arrive together are written in one transaction. The first
// caller that finds no batch being written becomes the writer: it takes
// every row queued by then (its own and those that arrived while the last
// batch was written), counts and inserts them in arrival order as if one by
// one, commits once and hands each caller its own outcome. A lone enqueue
// is a batch of one; a burst pays one commit instead of one per row.
//
// The count is what makes back-pressure exact, and it scans the table. So
// each (channel, account) keeps an upper bound on its rows waiting for
// delivery (pending or in flight): rows enter those states only through an
// admission (which keeps the bound) or through reopen() (which drops every
// bound); deliveries, failures, cancels, purges and the reaper never raise
// the true number. While the bound is below the warning level the outcome
// cannot depend on the exact number, and the bound stands in for it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "outbox/error.hpp"
#include "outbox/pool.hpp"

namespace outbox {

inline constexpr int64_t kHardBackpressure = 5000;
inline constexpr int64_t kWarnBackpressure = 999;

struct NewRow {
  std::string id, channel, conversation_id, account_id;
  std::string payload;  // JSON text, stored as a blob
  int64_t enqueued_at = 0, expires_at = 0;
  std::string fingerprint;
  std::optional<std::string> metadata;
};

class Admission {
 public:
  // Inserts `row` as pending, batched with the enqueues that arrive
  // meanwhile. Returns how many rows of its (channel, account) were waiting
  // before it: exact from kWarnBackpressure up, below it possibly an upper
  // bound that is still below it. Backpressure when that is
  // kHardBackpressure or more (the row is not written); Pool or Sql when it
  // could not be written.
  Result<int64_t> admit(const std::shared_ptr<Pool>& pool, const NewRow& row);

  // Runs `change` while no batch is being written, then drops every bound:
  // for changes that put rows back into the backlog.
  Result<base::json> reopen(const std::function<Result<base::json>()>& change);

 private:
  struct Ticket {
    const NewRow* row;
    std::optional<Result<int64_t>> outcome;  // set under mu_
  };
  using Key = std::pair<std::string, std::string>;  // channel, account

  // Writes the rows in one transaction; one outcome per row, in order.
  std::vector<Result<int64_t>> write_batch(Pool& pool, const std::vector<const NewRow*>& rows);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ticket*> queue_;
  bool writing_ = false;           // a batch or a reopen() is under way
  std::map<Key, int64_t> bounds_;  // touched only while writing_
};

}  // namespace outbox
