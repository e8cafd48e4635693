#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The CPU usage of the process's own threads, measured between two samples: each thread's
// user and system time from the task directory, against the wall time since the previous
// sample (since the process started on the first). 100 is one fully used core; the sum is
// held to the number of cores, since coarse tick accounting can otherwise overshoot it.
class RTCAppCpuUsage {
 public:
  struct Sample {
    double cpuSeconds = 0;
    double elapsedSeconds = 0;
    long percent = 0;
  };

  // `procSelf` is the process's own directory of the proc file system.
  explicit RTCAppCpuUsage(std::string procSelf = "/proc/self");

  // Nothing when the thread list or the process's start cannot be read.
  std::optional<Sample> sample();
  // The percent of `sample()`, -1 when it fails.
  long percent();

 private:
  std::optional<double> secondsSinceProcessStart() const;
  std::optional<std::map<std::string, long long>> threadTicks() const;

  const std::string procSelf_;
  std::mutex mutex_;
  std::map<std::string, long long> lastTicks_;
  std::optional<std::chrono::steady_clock::time_point> lastSampleAt_;
};
