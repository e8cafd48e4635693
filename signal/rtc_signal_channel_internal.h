#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "signal/rtc_janus_transaction.h"

// Small helpers shared by the channel's source files.
namespace signal_internal {

// How long a request that waits for its answer waits: the log-in, the publish, and each
// subscribe round (which otherwise would hold the queue behind it for good).
constexpr double kReplyTimeoutSeconds = 10.0;

// Longest text of a received or sent message that goes into one log line.
constexpr size_t kMaxLoggedText = 4096;

// A message text as it may be logged: secrets masked, cut to kMaxLoggedText.
std::string forLog(const std::string& text);

// A number as "%@" prints it: "(null)" when absent.
std::string numberText(std::optional<int64_t> value);

// The failure handler of a request whose refusal changes nothing but the log.
RtcJanusTransaction::ErrorHandler refusalLogger(std::string request);

}  // namespace signal_internal

namespace signal_internal {

// Record fields are read through these so that absent and empty strings mean the same.
inline const std::string& text(const std::string& value) { return value; }
inline std::string text(const std::optional<std::string>& value) { return value.value_or(""); }
inline bool present(const std::string& value) { return !value.empty(); }
inline bool present(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}
inline std::optional<int64_t> number(int64_t value) { return value; }
inline std::optional<int64_t> number(const std::optional<int64_t>& value) { return value; }

}  // namespace signal_internal
