#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source/ikcp.h"
#include "source/xkcp_client.h"
#include "tests/source/kcp_test_util.h"

namespace kcptest {

inline uint32_t steadyMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int boundUdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

inline uint16_t localPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Runs xkcp_client_start on a thread of its own, at a local port from 10201 to 10299 (another
// port when one is held by someone else).
class TunnelRun {
 public:
  ~TunnelRun() {
    if (thread_.joinable()) {
      xkcp_client_stop();
      thread_.join();
    }
  }

  // The ready result: 0 once the listener is bound.
  int32_t start(const std::string& host, uint16_t udpPort,
                std::function<void(int32_t)> onReady = nullptr) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 30; ++attempt) {
      localPort_ = static_cast<uint16_t>(10201 + random() % 99);
      auto ready = std::make_shared<std::promise<int32_t>>();
      std::future<int32_t> readyResult = ready->get_future();
      std::promise<int32_t> done;
      result_ = done.get_future();
      thread_ = std::thread(
          [host, udpPort, port = localPort_, ready, onReady, done = std::move(done)]() mutable {
            done.set_value(xkcp_client_start(host.c_str(), udpPort, port, nullptr,
                                             [ready, onReady](int32_t r) {
                                               if (onReady) onReady(r);
                                               ready->set_value(r);
                                             }));
          });
      const int32_t r = readyResult.get();
      if (r != XKCP_ERR_LISTENER) return r;
      thread_.join();
    }
    return XKCP_ERR_LISTENER;
  }

  uint16_t localPort() const { return localPort_; }

  // Waits for xkcp_client_start to return; its result, or 1 on time-out.
  int32_t finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (result_.wait_for(timeout) != std::future_status::ready) return 1;
    thread_.join();
    return result_.get();
  }

 private:
  std::thread thread_;
  std::future<int32_t> result_;
  uint16_t localPort_ = 0;
};

// A long byte stream that a receiver checks piece by piece, without keeping it.
inline char streamByte(uint64_t at) { return static_cast<char>('a' + (at * 7 + at / 26) % 26); }

inline std::string streamPiece(uint64_t from, size_t size) {
  std::string piece(size, '\0');
  for (size_t i = 0; i < size; ++i) piece[i] = streamByte(from + i);
  return piece;
}

// What a reader of the stream has seen so far.
struct StreamCheck {
  uint64_t received = 0;
  bool intact = true;
  bool closed = false;

  // Reads what `fd` holds now.
  void drain(int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) {
        closed = closed || n == 0;
        return;
      }
      for (ssize_t i = 0; i < n; ++i) intact = intact && buf[i] == streamByte(received + i);
      received += static_cast<uint64_t>(n);
    }
  }
};

// A TCP client of the tunnel's listener, read without blocking.
struct TcpClient {
  int fd = -1;
  std::string received;
  bool closed = false;

  // A receive buffer of `receiveBuffer` bytes (0: the system's), set before connecting so
  // that the connection's window stays that small.
  explicit TcpClient(uint16_t port, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~TcpClient() {
    if (fd >= 0) close(fd);
  }
  bool connected() const { return fd >= 0; }
  void write(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        received.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) closed = true;
      return;
    }
  }
};

// The KCP server end, driven by the test's thread: one control block per conversation, the
// messages it received, and every push segment seen. Aimed at a KCP server, it plays a client.
class FakeKcpServer {
 public:
  FakeKcpServer() : fd_(boundUdpSocket()), port_(localPortOf(fd_)) {}
  ~FakeKcpServer() { close(fd_); }

  // Sends to the KCP server at `port` from now on.
  void aimAt(uint16_t port) {
    client_ = loopback(port);
    hasClient_ = true;
  }

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  const sockaddr_in& client() const { return client_; }
  bool hasClient() const { return hasClient_; }

  std::vector<std::string> messages(uint32_t conv) const {
    auto it = messages_.find(conv);
    return it == messages_.end() ? std::vector<std::string>{} : it->second;
  }
  std::vector<uint32_t> conversations() const {
    std::vector<uint32_t> out;
    for (const auto& [conv, block] : blocks_) out.push_back(conv);
    return out;
  }
  const std::vector<Header>& pushes() const { return pushes_; }

  void send(uint32_t conv, const std::string& data) {
    ikcp_send(block(conv), data.data(), static_cast<int>(data.size()));
  }

  // Sends as fast as the peer's window allows, without a congestion window.
  void sendWithoutCongestionControl(uint32_t conv) { ikcp_nodelay(block(conv), 1, 20, 8, 1); }

  // Queues the stream from `pushed` on in one-segment messages while fewer than 256 wait and
  // fewer than `limit` bytes have been queued; the bytes queued in total.
  uint64_t pushStream(uint32_t conv, uint64_t pushed, uint64_t limit) {
    ikcpcb* kcp = block(conv);
    while (kcp->nsnd_que < 256 && pushed < limit) {
      send(conv, streamPiece(pushed, kcp->mss));
      pushed += kcp->mss;
    }
    return pushed;
  }

  // The window the peer last announced, and the bytes it has acknowledged in order (for a
  // conversation of one-segment messages).
  uint32_t remoteWindow(uint32_t conv) { return block(conv)->rmt_wnd; }
  uint64_t acknowledgedBytes(uint32_t conv) {
    ikcpcb* kcp = block(conv);
    return static_cast<uint64_t>(kcp->snd_una) * kcp->mss;
  }

  // Receives and updates for up to `ms` milliseconds.
  void poll(int ms) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      client_ = from;
      hasClient_ = true;
      const std::string datagram(buf, static_cast<size_t>(n));
      for (const auto& h : parseDatagram(datagram)) {
        if (h.cmd == IKCP_CMD_PUSH) pushes_.push_back(h);
      }
      const uint32_t conv = ikcp_getconv(buf);
      ikcp_input(block(conv), buf, n);
    }
    const uint32_t now = steadyMs();
    std::vector<char> out(1 << 20);
    for (auto& [conv, kcp] : blocks_) {
      ikcp_update(kcp.get(), now);
      for (int n; (n = ikcp_recv(kcp.get(), out.data(), static_cast<int>(out.size()))) >= 0;) {
        messages_[conv].emplace_back(out.data(), static_cast<size_t>(n));
      }
    }
  }

  bool pumpUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      poll(5);
    }
    return true;
  }

 private:
  static int output(const char* buf, int len, ikcpcb*, void* user) {
    auto* self = static_cast<FakeKcpServer*>(user);
    return static_cast<int>(sendto(self->fd_, buf, static_cast<size_t>(len), 0,
                                   reinterpret_cast<const sockaddr*>(&self->client_),
                                   sizeof(self->client_)));
  }
  ikcpcb* block(uint32_t conv) {
    auto& kcp = blocks_[conv];
    if (!kcp) {
      kcp.reset(ikcp_create(conv, this));
      kcp->output = output;
      ikcp_wndsize(kcp.get(), 2048, 2048);
      ikcp_nodelay(kcp.get(), 1, 20, 8, 0);
    }
    return kcp.get();
  }

  int fd_;
  uint16_t port_;
  sockaddr_in client_{};
  bool hasClient_ = false;
  std::map<uint32_t, IkcpPtr> blocks_;
  std::map<uint32_t, std::vector<std::string>> messages_;
  std::vector<Header> pushes_;
};

// `peer` pushes the stream on `conv` (from byte `pushed` on) while nobody reads `readerFd`, the
// TCP end of the conversation: the other side must stop taking messages out of KCP, so that
// its receive window closes and what it has acknowledged, and so holds, stays bounded. Once
// `readerFd` is read, the whole stream arrives in order.
inline void expectBackPressure(FakeKcpServer& peer, uint32_t conv, int readerFd, uint64_t pushed) {
  // Far more than the other side holds while it applies back-pressure: its TCP output limit,
  // the socket buffers (at most 4 MB here) and the KCP receive queue (2048 segments).
  constexpr uint64_t kPushLimit = uint64_t{64} << 20;
  constexpr uint64_t kHeldBound = uint64_t{16} << 20;
  ASSERT_TRUE(peer.pumpUntil(
      [&] {
        pushed = peer.pushStream(conv, pushed, kPushLimit);
        return peer.remoteWindow(conv) == 0 || peer.acknowledgedBytes(conv) >= kPushLimit;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(peer.remoteWindow(conv), 0u);
  EXPECT_LT(peer.acknowledgedBytes(conv), kHeldBound);

  StreamCheck reader;
  ASSERT_TRUE(peer.pumpUntil(
      [&] {
        reader.drain(readerFd);
        return reader.received >= pushed || reader.closed;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(reader.received, pushed);
  EXPECT_TRUE(reader.intact);
}

}  // namespace kcptest
