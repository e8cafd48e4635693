#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace platform {

// The source of time for every timer and time stamp of the SDK. Replaceable so that tests
// can run a 10 s keep-alive or a 300 s report in milliseconds.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t wallMillis() const = 0;
  // Monotonic time; never goes back.
  virtual TimePoint monotonic() const = 0;
  double monotonicSeconds() const;

  // The installed clock (the system clock unless a test installed another).
  static std::shared_ptr<Clock> current();
  static void install(std::shared_ptr<Clock> clock);
  static void installSystemClock();
};

// A clock that moves only when advance() is called. Advancing wakes every queue whose
// delayed tasks have come due.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startWallMillis = 1'700'000'000'000);
  int64_t wallMillis() const override;
  TimePoint monotonic() const override;
  void advance(std::chrono::milliseconds by);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
