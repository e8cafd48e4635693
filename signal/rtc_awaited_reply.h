#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// One answer that the channel waits for, with a time-out. Whichever comes first ends the wait:
// the answer (end) or the time-out (the handler given to begin, on the main queue); the other
// then finds nothing to end. Safe to use from any thread.
class RtcAwaitedReply {
 public:
  RtcAwaitedReply();
  ~RtcAwaitedReply();
  RtcAwaitedReply(const RtcAwaitedReply&) = delete;
  RtcAwaitedReply& operator=(const RtcAwaitedReply&) = delete;

  // Starts a wait, silently replacing one that is still open, and returns its number.
  uint64_t begin(double timeoutSeconds, std::function<void()> onTimeout);
  // Ends the open wait; true when one was open.
  bool end();
  // Ends the wait only when it is the numbered one; true when it was open.
  bool end(uint64_t wait);
  bool isOpen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
