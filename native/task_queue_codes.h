#pragma once

#include <cstdint>

namespace quelo::rtc {

// Result codes of the task queues.
inline constexpr int32_t kQueueOk = 0;
inline constexpr int32_t kQueueRefused = -1;
inline constexpr int32_t kQueueWakeupFailed = -5;
inline constexpr int32_t kQueueNoWakeup = -9;
// A push that would wait on the consumer's own thread: nobody else could ever fulfil it.
inline constexpr int32_t kQueueWouldDeadlock = -35;
inline constexpr int32_t kQueueTimedOut = -60;

}  // namespace quelo::rtc
