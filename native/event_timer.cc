/*
 * Wraps one libevent timeout event, whose static trampoline hands control to the stored callback;
 * with a null base no event exists, start fails and stop succeeds.
 */
#include "native/event_timer.h"

#include <event2/event.h>

#include <utility>

#include "platform/dispatch/progress.h"

event_timer::event_timer(event_base* base, Callback callback, bool repeat)
    : callback_(std::move(callback)) {
  if (base != nullptr) {
    event_ = event_new(base, -1, repeat ? EV_PERSIST : 0, &event_timer::fired, this);
  }
}

event_timer::~event_timer() {
  if (event_ != nullptr) {
    // From another thread this waits for a callback that is running right now.
    event_del(event_);
    event_free(event_);
  }
}

int32_t event_timer::start(uint64_t ms) {
  if (event_ == nullptr) return -1;
  timeval timeout{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeout.tv_sec = static_cast<time_t>(ms / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return event_add(event_, &timeout);
}

int32_t event_timer::stop() { return event_ == nullptr ? 0 : event_del(event_); }

void event_timer::fired(int, short, void* arg) {
  auto* timer = static_cast<event_timer*>(arg);
  // The timer is not read after this call, since the callback may have destroyed it.
  if (timer->callback_) timer->callback_(timer);
  platform::notifyProgress();
}
