#pragma once

#include <cstdint>
#include <functional>
#include <memory>

struct event;
struct event_base;

// A timer whose callback runs on its engine's loop thread. Destroying it removes it.
class TimerBase {
 public:
  virtual ~TimerBase() = default;
  // Arms the timer to fire `ms` from now; an armed timer is moved. 0, or -1 on failure.
  virtual int32_t start(uint64_t ms) = 0;
  // Disarms the timer. 0, or -1 on failure.
  virtual int32_t stop() = 0;
};

// Where the prober gets its timers and its time: the event engine, or a manual clock in tests.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // A repeating timer is armed at once and fires every `ms`; a one-shot timer fires once per
  // start() and ignores `ms`.
  virtual std::unique_ptr<TimerBase> create_timer(std::function<void()> callback, uint64_t ms,
                                                  bool repeat) = 0;
  // Monotonic milliseconds, for deadlines and round trips.
  virtual int64_t now_ms() const = 0;
};

// A libevent timer event on a base.
class event_timer : public TimerBase {
 public:
  using Callback = std::function<void(TimerBase*)>;
  event_timer(event_base* base, Callback callback, bool repeat);
  ~event_timer() override;
  event_timer(const event_timer&) = delete;
  event_timer& operator=(const event_timer&) = delete;

  int32_t start(uint64_t ms) override;
  int32_t stop() override;

 private:
  static void fired(int, short, void* arg);

  event* event_ = nullptr;
  Callback callback_;
};
