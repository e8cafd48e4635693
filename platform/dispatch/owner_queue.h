#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"

// Thread checks run in debug and sanitizer builds and compile to nothing otherwise; a build can
// force them either way with -DRTC_THREAD_CHECKS=0 or =1.
#ifndef RTC_THREAD_CHECKS
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RTC_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RTC_THREAD_CHECKS 1
#endif
#endif
#endif
#ifndef RTC_THREAD_CHECKS
#define RTC_THREAD_CHECKS 0
#endif

namespace platform {

// Where a check is made. A CallSite made as a default argument names the caller: the compiler
// fills in the constructor's own default arguments there (std::source_location would say the
// same, but not every compiler the project supports has it).
struct CallSite {
  explicit CallSite(const char* function = __builtin_FUNCTION(),
                    const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : function(function), file(file), line(line) {}
  const char* function;
  const char* file;
  int line;
};

// Stops the process when a call that belongs to `queue` arrives on another thread: such a call
// races with the queue's own work on state that has no lock. Does nothing in builds without
// thread checks.
inline void checkOnQueue(const DispatchQueue& queue, const CallSite& where = CallSite()) {
#if RTC_THREAD_CHECKS
  if (queue.isCurrent()) return;
  log::logf(log::Level::Error, "thread check: %s (%s:%d) called off the %s queue", where.function,
            where.file, where.line, queue.name().c_str());
  std::abort();
#else
  (void)queue;
  (void)where;
#endif
}

// The queue that owns the mutable state of objects of type `Owner`. Other threads reach that
// state only by hopping onto the queue with post() or run(); entry points that may run nowhere
// else call check().
template <typename Owner>
class OwnerQueue {
 public:
  using Step = std::function<void(Owner&)>;

  explicit OwnerQueue(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}

  // Runs `step` later on the queue, also when called there. The owner is held as the pointer
  // given holds it: a weak owner that is gone by then runs nothing, a strong one lives until the
  // step has run.
  void post(std::weak_ptr<Owner> owner, Step step) const {
    queue_->async([owner = std::move(owner), step = std::move(step)] {
      if (auto self = owner.lock()) step(*self);
    });
  }
  void post(std::shared_ptr<Owner> owner, Step step) const {
    queue_->async([owner = std::move(owner), step = std::move(step)] { step(*owner); });
  }

  // Runs `step` at once when called on the queue; otherwise posts it with the owner held weakly.
  void run(Owner& owner, Step step) const {
    if (queue_->isCurrent()) {
      step(owner);
      return;
    }
    post(owner.weak_from_this(), std::move(step));
  }

  bool isCurrent() const { return queue_->isCurrent(); }
  void check(const CallSite& where = CallSite()) const { checkOnQueue(*queue_, where); }

 private:
  std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace platform
