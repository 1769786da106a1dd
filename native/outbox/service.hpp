#pragma once
// Everything the outbox's commands reach: its state, the drain workers, the
// transports and the connection tracker. The service is built once, when
// the encrypted store has opened (in the background, after the commands
// are in place), and handed to the commands through one holder; until
// then they answer "disabled".

#include <memory>
#include <mutex>

#include "outbox/connection.hpp"
#include "outbox/drain.hpp"
#include "outbox/state.hpp"
#include "outbox/transports.hpp"

namespace outbox {

struct OutboxService {
  std::shared_ptr<OutboxState> state;
  std::shared_ptr<DrainRegistry> drains;
  std::shared_ptr<TransportRegistry> transports;
  std::shared_ptr<ConnectionTracker> tracker;
};

class OutboxServiceHolder {
 public:
  static constexpr std::chrono::seconds kOpeningWait{15};

  // The store is being opened: get() waits for set() from now on.
  void begin_opening() {
    std::lock_guard lk(mu_);
    if (!service_) opening_ = true;
  }
  // The first service set stays; later ones are ignored.
  void set(OutboxService service) {
    {
      std::lock_guard lk(mu_);
      if (!service_) service_ = std::make_shared<const OutboxService>(std::move(service));
      opening_ = false;
    }
    opened_.notify_all();
  }
  // Null until set (after waiting while it is being opened).
  std::shared_ptr<const OutboxService> get() const {
    std::unique_lock lk(mu_);
    opened_.wait_for(lk, kOpeningWait, [this] { return !opening_; });
    return service_;
  }
  // The service's state, or Disabled until the outbox has opened.
  Result<std::shared_ptr<OutboxState>> state() const {
    auto s = get();
    if (!s || !s->state)
      return base::fail(BdaOutboxError::disabled("outbox state is not initialised"));
    return s->state;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable opened_;
  bool opening_ = false;
  std::shared_ptr<const OutboxService> service_;
};

}  // namespace outbox
