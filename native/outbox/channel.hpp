#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace outbox {

// The three delivery channels; their wire names are stored in the table.
enum class Channel { Ai, Im, Chat };

inline std::string_view wire_name(Channel c) {
  switch (c) {
    case Channel::Ai:
      return "ai";
    case Channel::Im:
      return "im";
    case Channel::Chat:
      return "chat";
  }
  return "ai";
}

inline std::optional<Channel> channel_from(std::string_view text) {
  if (text == "ai") return Channel::Ai;
  if (text == "im") return Channel::Im;
  if (text == "chat") return Channel::Chat;
  return std::nullopt;
}

}  // namespace outbox
