#pragma once

#include "platform/dispatch/task_core.h"

namespace platform::detail {

// The main queue's task store and its hand-over to a test pump (MainQueuePump).
TaskCore& mainQueueCore();
void mainQueueEnterPump();
// Drops what the pumped test left behind and gives the queue back to its own thread.
void mainQueueLeavePump();

}  // namespace platform::detail
