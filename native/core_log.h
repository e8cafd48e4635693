#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

// Levels of the native core's log, from the most detailed to the most severe.
enum CoreLogLevel : int32_t {
  kCoreLogSdp = 1,      // whole SDP texts and every parsed line
  kCoreLogDetail = 2,   // steps of the synthesis
  kCoreLogInfo = 4,     // information and ignored lines
  kCoreLogWarning = 8,  // unreadable tokens
  kCoreLogError = 16,
};

// Writes one line "<local time> [qrtc]: <message>\n" on standard output when `level` is at
// least the threshold. ICE passwords and SDES keys in the message are masked.
void CoreLog(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The process-wide threshold; it starts at 8.
int32_t coreLogThreshold();
void setCoreLogThreshold(int32_t threshold);

// Tests capture the written lines (without the trailing line feed) instead of standard output.
// An empty function restores standard output.
using CoreLogSink = std::function<void(int32_t level, std::string_view line)>;
void setCoreLogSink(CoreLogSink sink);
