// Request and reply of 200-byte messages, 10 per second, through the TCP-over-KCP tunnel and
// over plain TCP, across a user-space relay with a 50 ms round trip and seeded loss. Prints
// the mean, p50 and p99 round trip and the bytes sent for each path, and the ratios to TCP.
//
// The KCP path is real end to end: TCP client -> tunnel -> UDP -> relay (drops datagrams) ->
// KCP server side -> TCP echo server. TCP segments cannot be dropped from user space, so the
// TCP path is real TCP through a relay that delays each direction by 25 ms and charges a lost
// segment what Linux TCP's recovery costs at this rate (one segment in flight, no duplicate
// acknowledgements): a retransmission after the timeout (250 ms at a 50 ms round trip,
// doubling), with the stream's order kept. Bytes count IP and transport headers: 28 per
// datagram for UDP, 52 per segment for TCP (timestamps) and one 52-byte acknowledgement per
// delivered segment.
//
// Usage: bench_kcp [messages per run, default 300] [seed, default 7]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "source/kcp_proxy_server.h"
#include "source/xkcp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMessageSize = 200;
constexpr auto kOneWay = 25ms;
constexpr auto kInterval = 100ms;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int listenTcp() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, 16);
  return fd;
}

int connectTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Echoes every byte on each accepted connection.
class EchoServer {
 public:
  EchoServer() : fd_(listenTcp()), port_(portOf(fd_)) {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int yes = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        std::lock_guard lock(mutex_);
        clients_.push_back(c);
        workers_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = recv(c, buf, sizeof(buf), 0)) > 0;) {
            if (!writeAll(c, buf, static_cast<size_t>(n))) break;
          }
          shutdown(c, SHUT_WR);
        });
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int c : clients_) shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : clients_) close(c);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

// Datagrams between the tunnel and the KCP server side, delayed and dropped.
class UdpRelay {
 public:
  UdpRelay(uint16_t serverPort, double loss, uint32_t seed)
      : loss_(loss),
        random_(seed),
        clientSide_(socket(AF_INET, SOCK_DGRAM, 0)),
        serverSide_(socket(AF_INET, SOCK_DGRAM, 0)),
        server_(loopback(serverPort)) {
    sockaddr_in a = loopback(0);
    bind(clientSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    bind(serverSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    close(clientSide_);
    close(serverSide_);
  }
  uint16_t port() const { return portOf(clientSide_); }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Pending {
    bool toServer;
    std::string data;
  };

  void receive(int fd, bool toServer) {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      if (toServer) client_ = from;
      bytes_ += static_cast<uint64_t>(n) + 28;
      if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) continue;
      pending_.emplace(std::make_pair(Clock::now() + kOneWay, order_++),
                       Pending{toServer, std::string(buf, static_cast<size_t>(n))});
    }
  }

  void run() {
    while (!stop_) {
      pollfd fds[2] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
      poll(fds, 2, 1);
      receive(clientSide_, true);
      receive(serverSide_, false);
      const auto now = Clock::now();
      while (!pending_.empty() && pending_.begin()->first.first <= now) {
        const Pending& p = pending_.begin()->second;
        if (p.toServer) {
          sendto(serverSide_, p.data.data(), p.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof(server_));
        } else {
          sendto(clientSide_, p.data.data(), p.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client_), sizeof(client_));
        }
        pending_.erase(pending_.begin());
      }
    }
  }

  double loss_;
  std::mt19937 random_;
  int clientSide_;
  int serverSide_;
  sockaddr_in server_;
  sockaddr_in client_{};
  std::multimap<std::pair<Clock::time_point, uint64_t>, Pending> pending_;
  uint64_t order_ = 0;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection relayed with the delay and loss recovery of a lossy link (see the top).
class TcpRelay {
 public:
  TcpRelay(uint16_t targetPort, double loss, uint32_t seed)
      : loss_(loss), random_(seed), listener_(listenTcp()), targetPort_(targetPort) {
    thread_ = std::thread([this] { run(); });
  }
  ~TcpRelay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return portOf(listener_); }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  struct Direction {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Chunk> chunks;
    Clock::time_point lastDue{};
    bool ended = false;
  };

  // The extra time a stream of segments needs to get through, by the loss draw.
  Clock::duration recoveryDelay(size_t size) {
    std::lock_guard lock(randomMutex_);
    Clock::duration worst{};
    const size_t segments = (size + 1447) / 1448;
    for (size_t s = 0; s < segments; ++s) {
      const size_t payload = std::min<size_t>(1448, size - s * 1448);
      Clock::duration delay{};
      auto rto = std::chrono::duration_cast<Clock::duration>(250ms);
      bytes_ += payload + 52;
      while (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
        delay += rto;
        rto *= 2;
        bytes_ += payload + 52;
      }
      bytes_ += 52;  // the acknowledgement
      worst = std::max(worst, delay);
    }
    return worst;
  }

  void pipe(int from, int to, Direction& d) {
    std::thread writer([&d, to] {
      for (;;) {
        std::unique_lock lock(d.mutex);
        d.cv.wait(lock, [&] { return !d.chunks.empty() || d.ended; });
        if (d.chunks.empty()) return;
        Chunk c = std::move(d.chunks.front());
        d.chunks.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(c.due);
        if (!writeAll(to, c.data.data(), c.data.size())) return;
      }
    });
    char buf[4096];
    for (ssize_t n; (n = recv(from, buf, sizeof(buf), 0)) > 0;) {
      const auto due = Clock::now() + kOneWay + recoveryDelay(static_cast<size_t>(n));
      std::lock_guard lock(d.mutex);
      d.lastDue = std::max(d.lastDue, due);
      d.chunks.push_back({d.lastDue, std::string(buf, static_cast<size_t>(n))});
      d.cv.notify_one();
    }
    {
      std::lock_guard lock(d.mutex);
      d.ended = true;
      d.cv.notify_one();
    }
    writer.join();
    shutdown(to, SHUT_WR);
  }

  void run() {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    int yes = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const int server = connectTcp(targetPort_);
    Direction up, down;
    std::thread a([&] { pipe(client, server, up); });
    std::thread b([&] { pipe(server, client, down); });
    a.join();
    b.join();
    close(client);
    close(server);
  }

  double loss_;
  std::mutex randomMutex_;
  std::mt19937 random_;
  int listener_;
  uint16_t targetPort_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double mean = 0, p50 = 0, p99 = 0;
  uint64_t bytes = 0;
  size_t missing = 0;
};

// Sends `count` numbered messages at 10 per second on `fd` and times each echo.
Result exchange(int fd, int count) {
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
  std::vector<double> rtt(static_cast<size_t>(count), -1);
  std::thread reader([&] {
    char buf[kMessageSize];
    for (int i = 0; i < count; ++i) {
      if (!readAll(fd, buf, sizeof(buf))) return;
      uint32_t index = 0;
      std::memcpy(&index, buf, sizeof(index));
      if (index < static_cast<uint32_t>(count)) {
        rtt[index] =
            std::chrono::duration<double, std::milli>(Clock::now() - sentAt[index]).count();
      }
    }
  });
  const auto start = Clock::now();
  char message[kMessageSize];
  std::memset(message, 'm', sizeof(message));
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * kInterval);
    const uint32_t index = static_cast<uint32_t>(i);
    std::memcpy(message, &index, sizeof(index));
    sentAt[static_cast<size_t>(i)] = Clock::now();
    if (!writeAll(fd, message, sizeof(message))) break;
  }
  // Replies still under way get a few seconds.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline &&
         std::any_of(rtt.begin(), rtt.end(), [](double v) { return v < 0; })) {
    std::this_thread::sleep_for(10ms);
  }
  shutdown(fd, SHUT_RDWR);
  reader.join();

  Result r;
  std::vector<double> done;
  for (double v : rtt) {
    if (v >= 0) done.push_back(v);
  }
  r.missing = rtt.size() - done.size();
  if (done.empty()) return r;
  std::sort(done.begin(), done.end());
  double sum = 0;
  for (double v : done) sum += v;
  r.mean = sum / static_cast<double>(done.size());
  r.p50 = done[done.size() / 2];
  r.p99 = done[std::min(done.size() - 1, done.size() * 99 / 100)];
  return r;
}

Result runTcp(double loss, int count, uint32_t seed) {
  EchoServer echo;
  TcpRelay relay(echo.port(), loss, seed);
  const int fd = connectTcp(relay.port());
  Result r = exchange(fd, count);
  close(fd);
  r.bytes = relay.bytes();
  return r;
}

Result runKcp(double loss, int count, uint32_t seed) {
  EchoServer echo;
  platform::KcpProxyServer::Options options;
  options.targetPort = echo.port();
  auto proxy = platform::KcpProxyServer::start(options);
  UdpRelay relay(proxy->udpPort(), loss, seed);

  Result r;
  std::mt19937 random(seed);
  for (int attempt = 0; attempt < 30; ++attempt) {
    const int32_t localPort = 10201 + static_cast<int32_t>(random() % 99);
    std::promise<int32_t> ready;
    auto readyResult = ready.get_future();
    std::thread tunnel([&] {
      xkcp_client_start("127.0.0.1", relay.port(), localPort, nullptr,
                        [&](int32_t result) { ready.set_value(result); });
    });
    if (readyResult.get() != 0) {
      tunnel.join();
      continue;
    }
    const int fd = connectTcp(static_cast<uint16_t>(localPort));
    r = exchange(fd, count);
    close(fd);
    tunnel.join();
    break;
  }
  r.bytes = relay.bytes();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 7;
  platform::log::setThreshold(platform::log::Level::Warning);

  std::printf(
      "request and reply, %zu-byte messages, 10 per second, %d per run, 50 ms round trip,"
      " seed %u\n",
      kMessageSize, count, seed);
  std::printf("%-6s %-5s %9s %9s %9s %10s %8s | %10s %9s %10s\n", "loss", "path", "mean_ms",
              "p50_ms", "p99_ms", "bytes", "missing", "mean/TCP", "p99/TCP", "bytes/TCP");
  for (const double loss : {0.0, 0.05, 0.10}) {
    // TCP runs beside the tunnel run (only one tunnel can run at a time in a process).
    auto tcp = std::async(std::launch::async, [&] { return runTcp(loss, count, seed); });
    const Result kcp = runKcp(loss, count, seed);
    const Result t = tcp.get();
    auto line = [&](const char* path, const Result& r) {
      std::printf("%5.0f%% %-5s %9.1f %9.1f %9.1f %10llu %8zu | %10.2f %9.2f %10.2f\n", loss * 100,
                  path, r.mean, r.p50, r.p99, static_cast<unsigned long long>(r.bytes), r.missing,
                  r.mean / t.mean, r.p99 / t.p99,
                  static_cast<double>(r.bytes) / static_cast<double>(t.bytes));
    };
    line("tcp", t);
    line("kcp", kcp);
    std::fflush(stdout);
  }
  return 0;
}
