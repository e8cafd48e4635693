#include "platform/dispatch/progress.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

namespace {

std::atomic<int> waiters{0};
std::atomic<uint64_t> generation{0};
std::mutex mutex;

// Never destroyed: threads that outlive main (the simulated network's among them) may still
// report progress while the process exits.
std::condition_variable& changed() {
  static auto* variable = new std::condition_variable;
  return *variable;
}

thread_local bool evaluatingCondition = false;
thread_local bool skipNextReport = false;

// False when the deadline passed with no report after `seen`.
bool waitPast(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex);
  return changed().wait_until(lock, deadline, [&] { return generation.load() != seen; });
}

bool evaluate(const std::function<bool()>& condition) {
  evaluatingCondition = true;
  const bool holds = condition();
  evaluatingCondition = false;
  return holds;
}

}  // namespace

void notifyProgress() {
  if (skipNextReport) {
    skipNextReport = false;
    return;
  }
  if (waiters.load() == 0) return;
  generation.fetch_add(1);
  // Taking the lock orders this report after a waiter's look at the count, so it is not lost
  // between that look and the waiter's sleep.
  { std::lock_guard lock(mutex); }
  changed().notify_all();
}

bool waitForProgress(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ++waiters;
  bool holds = false;
  for (;;) {
    // Read before looking, so that progress made while the condition runs is not missed.
    const uint64_t seen = generation.load();
    holds = evaluate(condition);
    if (holds) break;
    if (!waitPast(seen, deadline)) {
      holds = evaluate(condition);
      break;
    }
  }
  --waiters;
  return holds;
}

ProgressEcho::ProgressEcho() : fromWaiter_(evaluatingCondition) {}

void ProgressEcho::callDone() const {
  if (fromWaiter_) skipNextReport = true;
}

}  // namespace platform
