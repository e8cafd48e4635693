#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "common/rtc_client.h"
#include "platform/dispatch/dispatch_queue.h"

// The session's operations belong to the main queue. These run one there: at once when the
// caller is already on it, otherwise posted (the session is kept alive until the step has run)
// or, for a step whose result the caller needs, run there while the caller waits.
template <typename Step>
void onSessionQueue(const std::shared_ptr<RTCClient>& client, Step step) {
  if (RTCClient::ownerQueue().isCurrent()) {
    step(*client);
    return;
  }
  RTCClient::ownerQueue().post(client, std::move(step));
}

// Runs the step there and returns once it has run.
template <typename Step>
void onSessionQueueAndWait(const std::shared_ptr<RTCClient>& client, Step step) {
  if (RTCClient::ownerQueue().isCurrent()) {
    step(*client);
    return;
  }
  platform::DispatchQueue::main()->sync([&] { step(*client); });
}

template <typename Step>
auto onSessionQueueSync(const std::shared_ptr<RTCClient>& client, Step step)
    -> std::invoke_result_t<Step, RTCClient&> {
  if (RTCClient::ownerQueue().isCurrent()) return step(*client);
  std::invoke_result_t<Step, RTCClient&> result{};
  platform::DispatchQueue::main()->sync([&] { result = step(*client); });
  return result;
}
