#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A text message.
struct RtcMessageInfo {
  std::optional<int64_t> userId;  // the sender, where the channel gives one
  int32_t type = 0;               // 0 on every message the system delivers
  std::optional<std::string> message;
};
