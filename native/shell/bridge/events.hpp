#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace shell {

// Broadcasts named events with a JSON payload to every page of the app.
// May be called from any thread. Returns the failure text when the event
// could not be handed to any page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::optional<std::string> emit(std::string_view event, const base::json& payload) = 0;
};

}  // namespace shell
