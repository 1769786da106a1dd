#pragma once
// How messages of one channel that wait together may become one. A channel
// opts in (Channel::join_waiting); the bridge itself knows no message's
// meaning, it only asks the joiner.

#include "base/json.hpp"

namespace shell {

class MessageJoiner {
 public:
  virtual ~MessageJoiner() = default;
  // Whether `message` may be folded into a waiting message of its channel
  // (and may take later ones).
  virtual bool joinable(const base::json& message) const = 0;
  // Folds `next` into `waiting`; both are joinable.
  virtual void join(base::json& waiting, const base::json& next) const = 0;
};

}  // namespace shell
