/*
 * Turns the tick counters of the process's threads into CPU use over an interval. sample() reads
 * all thread counters, subtracts those kept from the previous call and divides by the steady-clock
 * time between the two; the first call has no predecessor and measures from the process start
 * instead. The kept counters and their time form one baseline, which is guarded by the mutex and
 * replaced together.
 */
#include "common/rtc_app_cpu_usage.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

// The fields of a stat file after the command name, which may itself hold spaces and
// parentheses; index 0 is the state (field 3 of the file).
std::optional<std::vector<std::string>> statFields(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis ends the name: in "42 (a) b) S 1" the search from the end skips the one
  // inside, and two characters further the fields start with S.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream stream(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

// Positions counted from the state, so each is the field's number in the file less 3: 14 becomes
// 11, 15 becomes 12 and 22 becomes 19.
constexpr size_t kUtime = 11;
constexpr size_t kStime = 12;
constexpr size_t kStartTime = 19;

long long field(const std::vector<std::string>& fields, size_t index) {
  return std::strtoll(fields[index].c_str(), nullptr, 10);
}

long coreCount() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 0 ? cores : 1;
}

}  // namespace

RTCAppCpuUsage::RTCAppCpuUsage(std::string procSelf) : procSelf_(std::move(procSelf)) {}

std::optional<double> RTCAppCpuUsage::secondsSinceProcessStart() const {
  const auto fields = statFields(procSelf_ + "/stat");
  const long ticks = sysconf(_SC_CLK_TCK);
  std::ifstream uptimeFile("/proc/uptime");
  double uptime = 0;
  if (!fields || fields->size() <= kStartTime || ticks <= 0 || !(uptimeFile >> uptime)) {
    return std::nullopt;
  }
  // Both values count from boot: a start at 5000 ticks, with 100 ticks a second and an uptime of
  // 80 s, gives 30 s.
  return uptime - static_cast<double>(field(*fields, kStartTime)) / ticks;
}

std::optional<std::map<std::string, long long>> RTCAppCpuUsage::threadTicks() const {
  std::error_code error;
  std::filesystem::directory_iterator tasks(procSelf_ + "/task", error);
  if (error) return std::nullopt;
  std::map<std::string, long long> ticks;
  for (const auto& task : tasks) {
    // A thread that ended while the list was read has no stat any more: it is skipped.
    const auto fields = statFields(task.path().string() + "/stat");
    if (!fields || fields->size() <= kStime) continue;
    ticks[task.path().filename().string()] = field(*fields, kUtime) + field(*fields, kStime);
  }
  return ticks;
}

std::optional<RTCAppCpuUsage::Sample> RTCAppCpuUsage::sample() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::optional<double> elapsed;
  if (lastSampleAt_) {
    elapsed = std::chrono::duration<double>(now - *lastSampleAt_).count();
  } else {
    elapsed = secondsSinceProcessStart();
  }
  auto ticks = threadTicks();
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  // Returns before the baseline is touched, so the next successful sample covers the longer
  // interval.
  if (!elapsed || !ticks || ticksPerSecond <= 0) return std::nullopt;

  long long usedTicks = 0;
  for (const auto& [thread, total] : *ticks) {
    const auto last = lastTicks_.find(thread);
    // A thread new since the last sample counts from its start; a reused id whose time went
    // back is a new thread too.
    const long long before = last == lastTicks_.end() || last->second > total ? 0 : last->second;
    // A thread going from 300 to 340 ticks adds 40; an id last seen at 300 and now at 20 adds 20.
    usedTicks += total - before;
  }
  lastTicks_ = std::move(*ticks);
  lastSampleAt_ = now;

  Sample result;
  result.cpuSeconds = static_cast<double>(usedTicks) / ticksPerSecond;
  result.elapsedSeconds = *elapsed;
  // With no time elapsed the percentage stays 0 instead of dividing by zero. Otherwise 3 s of CPU
  // in 2 s gives 150, held to 100 on a single core.
  if (*elapsed > 0) {
    const double percent = std::min(result.cpuSeconds * 100.0 / *elapsed, coreCount() * 100.0);
    result.percent = std::lround(percent);
  }
  return result;
}

// Takes a real sample and so moves the baseline: calls to this and to sample() shorten each
// other's intervals.
long RTCAppCpuUsage::percent() {
  const auto result = sample();
  return result ? result->percent : -1;
}
