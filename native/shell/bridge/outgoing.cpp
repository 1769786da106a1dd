/*
 * Keeps waiting messages as finished text, or as JSON while a joiner may still fold later ones in,
 * until take() builds one array from them. A mutex guards the list and the flag saying that a
 * flush is owed. The flag is set whenever the list holds something and clears only when take()
 * empties it, so a producer that was told to schedule a flush must see to it that take() runs.
 */
#include "shell/bridge/outgoing.hpp"

namespace shell {

bool OutgoingQueue::queued() {
  if (flush_scheduled_) return false;
  flush_scheduled_ = true;
  return true;
}

bool OutgoingQueue::push(uint64_t generation, const base::json& message) {
  std::string text = base::dump(message);
  std::lock_guard lk(mu_);
  items_.push_back({generation, std::move(text), {}, {}, nullptr});
  return queued();
}

bool OutgoingQueue::push_channel(uint64_t generation, const std::string& channel,
                                 const base::json& message,
                                 const std::shared_ptr<const MessageJoiner>& joiner) {
  const bool joinable = joiner && joiner->joinable(message);
  std::string text;
  if (!joinable) text = base::dump(base::json{{"channel", channel}, {"message", message}});
  std::lock_guard lk(mu_);
  if (joinable && !items_.empty()) {
    Item& last = items_.back();
    // Only the last item is tried, since joining further back would overtake the messages in
    // between. Joiners are compared by pointer, so the channel must pass the same object each
    // time.
    if (last.generation == generation && last.joiner == joiner && last.channel == channel) {
      joiner->join(last.message, message);
      // The item joined was already waiting, so its flush is already owed.
      return false;
    }
  }
  if (joinable) {
    items_.push_back({generation, {}, channel, message, joiner});
  } else {
    items_.push_back({generation, std::move(text), {}, {}, nullptr});
  }
  return queued();
}

std::optional<std::string> OutgoingQueue::take(uint64_t generation, bool* more) {
  std::vector<Item> items;
  {
    std::lock_guard lk(mu_);
    if (items_.size() <= kMaxBatch) {
      items.swap(items_);
    } else {
      // With 1200 messages queued, three calls take 500, 500 and 200, and `more` is true, true and
      // false.
      auto cut = items_.begin() + static_cast<std::ptrdiff_t>(kMaxBatch);
      items.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(cut));
      items_.erase(items_.begin(), cut);
    }
    // While messages remain, the caller's next flush is the scheduled one.
    flush_scheduled_ = !items_.empty();
    if (more) *more = flush_scheduled_;
  }
  std::string batch = "[";
  bool any = false;
  for (const auto& item : items) {
    // Dropped messages still count towards the batch, so the result can be nullopt while `more` is
    // true.
    if (item.generation != generation && item.generation != kAnyPage) continue;
    if (any) batch += ',';
    if (!item.joiner) {
      batch += item.text;
    } else {
      batch += base::dump(base::json{{"channel", item.channel}, {"message", item.message}});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  batch += ']';
  return batch;
}

size_t OutgoingQueue::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

// `batch` must be an array: concat then adds its messages one by one to those kept early.
std::string receive_script(const std::string& batch) {
  // JSON is a valid script expression (U+2028 and U+2029 included since
  // ES2019), so the batch is embedded as it stands.
  return "(function(b){var r=window.__BRINDLECOT_IPC__;"
         "if(r&&r.receive){r.receive(b);}"
         "else{window.__BRINDLECOT_EARLY__=(window.__BRINDLECOT_EARLY__||[]).concat(b);}})(" +
         batch + ");";
}

}  // namespace shell
