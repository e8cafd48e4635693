/*
 * Builds timers from delayed tasks on the main queue. Each task holds the state weakly, and a
 * firing plans the next one only after its handler returns, so a timer has at most one task
 * pending. The handler pointer doubles as the valid flag, guarded by the mutex because
 * invalidate() may come from any thread.
 */
#include "platform/dispatch/rtc_timer_proxy.h"

#include <chrono>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch_queue.h"

namespace {

using Milliseconds = std::chrono::milliseconds;

// Shorter intervals are raised to this, so a zero or negative interval cannot spin the queue.
constexpr Milliseconds kMinimumInterval(1);

Milliseconds toInterval(double seconds) {
  const double ms = seconds * 1000.0;
  // Written as a negation so that NaN, which fails every comparison, also takes the minimum.
  // Fractions are cut: 0.0027 s becomes 2 ms.
  if (!(ms >= static_cast<double>(kMinimumInterval.count()))) return kMinimumInterval;
  if (ms > 1e12) return Milliseconds(static_cast<int64_t>(1e12));
  return Milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

struct RTCTimerProxy::State {
  std::mutex mutex;
  std::shared_ptr<Handler> handler;
  Milliseconds interval{0};
  bool repeats = false;
  platform::Clock::TimePoint nextDue;

  static void schedule(const std::shared_ptr<State>& state, Milliseconds delay) {
    platform::DispatchQueue::main()->asyncAfter(delay, [weak = std::weak_ptr<State>(state)] {
      if (auto strong = weak.lock()) fire(strong);
    });
  }

  static void fire(const std::shared_ptr<State>& state) {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(state->mutex);
      // This copy keeps the handler alive through the call, which runs unlocked so that it may
      // invalidate its own timer.
      handler = state->handler;
    }
    if (!handler) return;
    (*handler)();

    std::lock_guard lock(state->mutex);
    if (!state->repeats) {
      state->handler.reset();
      return;
    }
    // The handler, or another thread, invalidated the timer during the call.
    if (!state->handler) return;
    // Schedule from the planned time, not from now, so that a repeating timer does not drift.
    state->nextDue += state->interval;
    // With a 100 ms interval and a first call that runs from 100 to 250, the next due time is 200;
    // the delay of -50 becomes 0 and the timer fires again at once.
    const auto now = platform::Clock::current()->monotonic();
    const auto delay = std::chrono::ceil<Milliseconds>(state->nextDue - now);
    schedule(state, std::max(delay, Milliseconds(0)));
  }
};

RTCTimerProxy::RTCTimerProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<RTCTimerProxy> RTCTimerProxy::initWithInterval(double intervalSeconds, bool repeats,
                                                               Handler timerHandler) {
  auto state = std::make_shared<State>();
  state->interval = toInterval(intervalSeconds);
  state->repeats = repeats;
  if (timerHandler) state->handler = std::make_shared<Handler>(std::move(timerHandler));
  state->nextDue = platform::Clock::current()->monotonic() + state->interval;
  State::schedule(state, state->interval);
  return std::make_shared<RTCTimerProxy>(std::move(state));
}

RTCTimerProxy::~RTCTimerProxy() { invalidate(); }

void RTCTimerProxy::invalidate() {
  std::shared_ptr<Handler> released;
  {
    std::lock_guard lock(state_->mutex);
    released = std::move(state_->handler);
  }
  // The handler's captures are released here, outside the lock.
}

bool RTCTimerProxy::isValid() const {
  std::lock_guard lock(state_->mutex);
  return state_->handler != nullptr;
}
