/*
 * Keeps one numbered wait in a state block that the timer's callback reaches through a weak
 * pointer. The answer, the time-out and the destructor end a wait through State::end, which clears
 * the number under the lock, so just one of them succeeds.
 */
#include "signal/rtc_awaited_reply.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/rtc_timer_proxy.h"

struct RtcAwaitedReply::State {
  std::mutex mu;
  uint64_t current = 0;  // 0: no wait open
  uint64_t last = 0;
  std::shared_ptr<RTCTimerProxy> timer;

  // Ends the open wait when `wait` names it (or names none); true when it did.
  bool end(std::optional<uint64_t> wait) {
    std::shared_ptr<RTCTimerProxy> stopped;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (current == 0 || (wait && *wait != current)) return false;
      current = 0;
      stopped = std::move(timer);
    }
    // Invalidated after the lock is released, so the timer's code never runs under mu.
    if (stopped) stopped->invalidate();
    return true;
  }
};

RtcAwaitedReply::RtcAwaitedReply() : state_(std::make_shared<State>()) {}

RtcAwaitedReply::~RtcAwaitedReply() { state_->end(std::nullopt); }

uint64_t RtcAwaitedReply::begin(double timeoutSeconds, std::function<void()> onTimeout) {
  std::shared_ptr<RTCTimerProxy> replaced;
  uint64_t wait;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Numbers rise from 1, so a late time-out of wait 1 cannot end wait 2 that replaced it.
    wait = state_->current = ++state_->last;
    replaced = std::move(state_->timer);
  }
  if (replaced) replaced->invalidate();
  std::weak_ptr<State> weak = state_;
  auto timer = RTCTimerProxy::initWithInterval(timeoutSeconds, false,
                                               [weak, wait, onTimeout = std::move(onTimeout)] {
                                                 auto state = weak.lock();
                                                 if (state && state->end(wait)) onTimeout();
                                               });
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The lock was free while the timer was made, so the wait may already have been answered,
    // replaced or timed out; storing the timer then would attach it to the wrong wait.
    if (state_->current == wait) {
      state_->timer = timer;
      return wait;
    }
  }
  timer->invalidate();  // the wait ended before its timer was in place
  return wait;
}

bool RtcAwaitedReply::end() { return state_->end(std::nullopt); }

bool RtcAwaitedReply::end(uint64_t wait) { return state_->end(wait); }

bool RtcAwaitedReply::isOpen() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->current != 0;
}
