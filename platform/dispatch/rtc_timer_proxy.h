#pragma once

#include <functional>
#include <memory>

// A timer on the main queue that calls its handler once, or at every interval, until it is
// invalidated. Creatable and cancellable from any thread without waiting for the main queue.
// The first firing comes one interval after creation. The proxy holds the handler; the owner
// holds the proxy; a handler holds its owner weakly.
//
// Releasing the last reference also invalidates. A timer that nobody holds any longer can never
// be invalidated by anyone, so letting it fire on would keep its handler, and whatever the
// handler captured, alive and running for the rest of the process. Owners do not rely on this:
// each invalidates its timers itself when it stops or is released, so that a reference kept
// elsewhere cannot make a timer outlive the work it was made for.
class RTCTimerProxy : public std::enable_shared_from_this<RTCTimerProxy> {
 public:
  using Handler = std::function<void()>;

  // Intervals below one millisecond (zero, negative, not a number) are raised to one
  // millisecond. A repeating timer keeps to its original schedule (creation + n intervals);
  // firings missed while the main queue was busy run one after another when it frees up.
  static std::shared_ptr<RTCTimerProxy> initWithInterval(double intervalSeconds, bool repeats,
                                                         Handler timerHandler);
  ~RTCTimerProxy();

  // Stops the timer for good and releases the handler. After it returns on the main queue no
  // handler call begins; from another thread it stops every firing the main queue has not yet
  // started (one already running finishes).
  void invalidate();
  bool isValid() const;

  struct State;
  explicit RTCTimerProxy(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};
