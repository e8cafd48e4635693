#include "common/rtc_app_cpu_usage.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// A thread that spins until it has used `seconds` of its own CPU time, says so, and stays
// alive (idle) until released, so that the second sample still finds it in the thread list.
class BusyThread {
 public:
  explicit BusyThread(double seconds)
      : thread_([this, seconds] {
          const double start = threadCpuSeconds();
          while (threadCpuSeconds() - start < seconds) {
          }
          busyDone_.set_value();
          release_.get_future().wait();
        }) {}
  ~BusyThread() {
    release_.set_value();
    thread_.join();
  }
  void waitUntilBusyDone() { busyDone_.get_future().wait(); }

 private:
  std::promise<void> busyDone_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(QualityReportCpuUsage, CountsTheCpuTimeOfABusyThreadBetweenTwoSamples) {
  RTCAppCpuUsage usage;
  ASSERT_TRUE(usage.sample().has_value());
  BusyThread busy(0.3);
  busy.waitUntilBusyDone();
  const auto second = usage.sample();
  ASSERT_TRUE(second.has_value());
  // Tick accounting is coarse (10 ms a tick); the spinning thread alone used 0.3 s.
  EXPECT_GE(second->cpuSeconds, 0.28);
  EXPECT_GT(second->elapsedSeconds, 0);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  const double expected =
      std::min(second->cpuSeconds * 100.0 / second->elapsedSeconds, cores * 100.0);
  EXPECT_EQ(second->percent, std::lround(expected));
  EXPECT_GT(second->percent, 0);
  EXPECT_LE(second->percent, cores * 100);
}

TEST(QualityReportCpuUsage, AnUnreadableThreadListIsMinusOne) {
  RTCAppCpuUsage usage("/nonexistent/proc/self");
  EXPECT_FALSE(usage.sample().has_value());
  EXPECT_EQ(usage.percent(), -1);
}

}  // namespace
