#include "shell/bridge/outgoing.hpp"

namespace shell {

namespace {

// The channel and text of a channel's text piece, {"channel", "message":
// {"type":"delta","text"}} and nothing more; null for any other message.
struct Delta {
  const std::string* channel;
  const std::string* text;
};

std::optional<Delta> as_delta(const base::json& m) {
  if (!m.is_object() || m.size() != 2) return std::nullopt;
  auto channel = m.find("channel");
  auto inner = m.find("message");
  if (channel == m.end() || inner == m.end() || !channel->is_string()) return std::nullopt;
  if (!inner->is_object() || inner->size() != 2) return std::nullopt;
  auto type = inner->find("type");
  auto text = inner->find("text");
  if (type == inner->end() || text == inner->end() || *type != "delta" || !text->is_string()) {
    return std::nullopt;
  }
  return Delta{&channel->get_ref<const std::string&>(), &text->get_ref<const std::string&>()};
}

}  // namespace

bool OutgoingQueue::push(uint64_t generation, const base::json& message) {
  std::optional<Delta> delta = as_delta(message);
  std::string text = delta ? std::string() : base::dump(message);
  std::lock_guard lk(mu_);
  if (delta && !items_.empty()) {
    Item& last = items_.back();
    if (last.generation == generation && !last.delta_channel.empty() &&
        last.delta_channel == *delta->channel) {
      last.delta_text += *delta->text;
      return false;
    }
  }
  if (delta) {
    items_.push_back({generation, {}, *delta->channel, *delta->text});
  } else {
    items_.push_back({generation, std::move(text), {}, {}});
  }
  if (flush_scheduled_) return false;
  flush_scheduled_ = true;
  return true;
}

std::optional<std::string> OutgoingQueue::take(uint64_t generation, bool* more) {
  std::vector<Item> items;
  {
    std::lock_guard lk(mu_);
    if (items_.size() <= kMaxBatch) {
      items.swap(items_);
    } else {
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
    if (item.generation != generation && item.generation != kAnyPage) continue;
    if (any) batch += ',';
    if (item.delta_channel.empty()) {
      batch += item.text;
    } else {
      batch += base::dump(base::json{{"channel", item.delta_channel},
                                     {"message", {{"type", "delta"}, {"text", item.delta_text}}}});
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

std::string receive_script(const std::string& batch) {
  // JSON is a valid script expression (U+2028 and U+2029 included since
  // ES2019), so the batch is embedded as it stands.
  return "(function(b){var r=window.__BRINDLECOT_IPC__;"
         "if(r&&r.receive){r.receive(b);}"
         "else{window.__BRINDLECOT_EARLY__=(window.__BRINDLECOT_EARLY__||[]).concat(b);}})(" +
         batch + ");";
}

}  // namespace shell
