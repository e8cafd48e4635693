/*
 * Paces numbered messages out on the calling thread while a second thread reads the echoes and
 * matches each to its send time by the index in its first four bytes. Both threads share the two
 * vectors, which are summarised only after the reader is joined.
 */
#include "bench/kcp/exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/kcp/bench_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Result summarise(const std::vector<double>& roundTrips) {
  Result r;
  std::vector<double> done;
  for (double v : roundTrips) {
    if (v >= 0) done.push_back(v);
  }
  r.received = done.size();
  r.missing = roundTrips.size() - done.size();
  if (done.empty()) return r;
  std::sort(done.begin(), done.end());
  r.mean = std::accumulate(done.begin(), done.end(), 0.0) / static_cast<double>(done.size());
  r.p50 = done[done.size() / 2];
  // With 300 replies this is index 297, the third largest; with 10 it is index 9, the largest.
  r.p99 = done[std::min(done.size() - 1, done.size() * 99 / 100)];
  return r;
}

}  // namespace

Result exchange(int fd, int count) {
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
  // -1 marks a message with no echo yet; summarise counts those left at the end as missing.
  std::vector<double> rtt(static_cast<size_t>(count), -1);
  std::promise<void> readerFinished;
  std::future<void> allRead = readerFinished.get_future();
  std::thread reader([&] {
    char buf[kMessageSize];
    for (int i = 0; i < count; ++i) {
      if (!readAll(fd, buf, sizeof(buf))) break;
      uint32_t index = 0;
      std::memcpy(&index, buf, sizeof(index));
      if (index < static_cast<uint32_t>(count)) {
        rtt[index] =
            std::chrono::duration<double, std::milli>(Clock::now() - sentAt[index]).count();
      }
    }
    readerFinished.set_value();
  });
  const auto start = Clock::now();
  char message[kMessageSize];
  std::memset(message, 'm', sizeof(message));
  for (int i = 0; i < count; ++i) {
    // Deadlines count from the start, so a late wake-up does not shift the schedule: message 3
    // stays due at 300 ms.
    std::this_thread::sleep_until(start + i * kMessageInterval);
    const uint32_t index = static_cast<uint32_t>(i);
    std::memcpy(message, &index, sizeof(index));
    // Stamped before the write, so time spent blocked in it counts towards the round trip.
    sentAt[static_cast<size_t>(i)] = Clock::now();
    if (!writeAll(fd, message, sizeof(message))) break;
  }
  // The last replies get five seconds; the socket's shutdown ends a read still waiting.
  allRead.wait_for(5s);
  shutdown(fd, SHUT_RDWR);
  reader.join();
  return summarise(rtt);
}
