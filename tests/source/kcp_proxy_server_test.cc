// The KCP server side driven from outside: raw datagrams from test sockets, a TCP target
// that reads only when told to, descriptors counted in /proc/self/fd.
#include "source/kcp_proxy_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/source/kcp_tunnel_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using namespace kcptest;
using platform::KcpProxyServer;
using platform::KcpSessionLimits;
using platform::test::LogCapture;
using platform::test::waitUntil;

size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The server's TCP target: accepts and keeps connections, reads none unless asked to.
class TargetListener {
 public:
  // A receive buffer of `receiveBuffer` bytes (0: the system's) for every connection.
  explicit TargetListener(int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 1024);
  }
  ~TargetListener() {
    closeConnections();
    close(fd_);
  }
  TargetListener(const TargetListener&) = delete;
  TargetListener& operator=(const TargetListener&) = delete;

  uint16_t port() const { return localPortOf(fd_); }
  const std::vector<int>& connections() const { return connections_; }

  // Waits until `count` connections have been accepted in all; false on time-out.
  bool waitForConnections(size_t count, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      acceptPending();
      if (connections_.size() >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  void closeConnections() {
    for (const int c : connections_) close(c);
    connections_.clear();
  }

 private:
  void acceptPending() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      connections_.push_back(c);
    }
  }

  int fd_ = -1;
  std::vector<int> connections_;
};

// A UDP socket on a loopback address of its own that sends segments to the server.
class DatagramSender {
 public:
  DatagramSender(const std::string& address, uint16_t serverPort)
      : fd_(socket(AF_INET, SOCK_DGRAM, 0)), server_(loopback(serverPort)) {
    sockaddr_in local = loopback(0);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~DatagramSender() { close(fd_); }
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  bool bound() const { return bound_; }

  void send(const std::string& datagram) {
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
           sizeof(server_));
  }

  // Sends a data segment (conv, sn) until its acknowledgement comes back. The server reads
  // its socket in order, so everything this socket sent before has been handled by then.
  bool roundTrip(uint32_t conv, uint32_t sn, std::chrono::milliseconds timeout = 10s) {
    const std::string segment = segmentBytes(conv, IKCP_CMD_PUSH, 0, 128, 0, sn, 0, "sync");
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      send(segment);  // again after 100 ms: the flood may have filled the server's queue
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (acknowledged(conv, sn)) return true;
    }
    return false;
  }

 private:
  bool acknowledged(uint32_t conv, uint32_t sn) {
    char buf[2048];
    bool found = false;
    for (ssize_t n; (n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
      for (const Header& h : parseDatagram(std::string(buf, static_cast<size_t>(n)))) {
        found = found || (h.cmd == IKCP_CMD_ACK && h.conv == conv && h.sn == sn);
      }
    }
    return found;
  }

  int fd_;
  sockaddr_in server_;
  bool bound_ = false;
};

struct ServerUnderTest {
  TargetListener target;
  std::unique_ptr<KcpProxyServer> proxy;

  explicit ServerUnderTest(KcpSessionLimits limits = {}, int targetReceiveBuffer = 0)
      : target(targetReceiveBuffer) {
    KcpProxyServer::Options options;
    options.targetPort = target.port();
    options.limits = limits;
    proxy = KcpProxyServer::start(options);
  }
};

// 600 datagrams of 24 bytes from as many conversations, none of which KCP takes: no
// conversation, no TCP connection, no descriptor, and a bounded number of log lines.
TEST(KcpProxyServerUnderFlood, DatagramsKcpRefusesOpenNothing) {
  const std::vector<std::function<std::string(uint32_t)>> refused = {
      // declares more data than it carries
      [](uint32_t conv) { return segmentBytes(conv, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "", 100); },
      // a negative length
      [](uint32_t conv) {
        return segmentBytes(conv, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "", 0x80000000u);
      },
      // beyond the receive window
      [](uint32_t conv) { return segmentBytes(conv, IKCP_CMD_PUSH, 0, 128, 0, 5000, 0); },
      // not data
      [](uint32_t conv) { return segmentBytes(conv, IKCP_CMD_ACK, 0, 128, 0, 0, 0); },
      [](uint32_t conv) { return segmentBytes(conv, IKCP_CMD_WASK, 0, 128, 0, 0, 0); },
      // an unknown command
      [](uint32_t conv) { return segmentBytes(conv, 99, 0, 128, 0, 0, 0); },
  };
  LogCapture logs;
  ServerUnderTest s;
  ASSERT_TRUE(s.proxy);
  DatagramSender sender("127.0.0.1", s.proxy->udpPort());
  const size_t descriptors = openDescriptors();
  for (uint32_t conv = 1000; conv < 1600; ++conv) {
    const std::string datagram = refused[conv % refused.size()](conv);
    ASSERT_EQ(datagram.size(), IKCP_OVERHEAD);
    sender.send(datagram);
  }
  EXPECT_EQ(openDescriptors(), descriptors);

  // One that KCP takes, after them, opens the only conversation.
  ASSERT_TRUE(sender.roundTrip(1, 0));
  EXPECT_EQ(s.proxy->acceptedCount(), 1u);
  EXPECT_EQ(s.proxy->conversationCount(), 1u);
  ASSERT_TRUE(s.target.waitForConnections(1));
  EXPECT_EQ(s.target.connections().size(), 1u);
  EXPECT_EQ(openDescriptors(), descriptors + 2);  // the server's connection and ours

  const size_t dropped = logs.count(" dropped: ");
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, 10u);
}

// 600 datagrams of 24 bytes that KCP takes, from many conversations and source addresses:
// the limits hold, and closing the target's connections frees every descriptor.
TEST(KcpProxyServerUnderFlood, SessionLimitsHoldInTotalAndPerAddress) {
  struct Case {
    const char* name;
    int addresses;
    size_t perAddress;
    size_t total;
    size_t expected;
  };
  for (const Case& c :
       {Case{"one address", 1, 8, 20, 8}, Case{"four addresses, total limit", 4, 8, 20, 20},
        Case{"four addresses, address limit", 4, 3, 100, 12}}) {
    SCOPED_TRACE(c.name);
    ServerUnderTest s(KcpSessionLimits{c.total, c.perAddress, 60000});
    ASSERT_TRUE(s.proxy);
    std::vector<std::unique_ptr<DatagramSender>> senders;
    for (int a = 0; a < c.addresses; ++a) {
      senders.push_back(
          std::make_unique<DatagramSender>("127.0.0." + std::to_string(a + 1), s.proxy->udpPort()));
      ASSERT_TRUE(senders.back()->bound());
    }
    const size_t descriptors = openDescriptors();
    constexpr uint32_t kFirstConv = 2000;
    for (uint32_t i = 0; i < 600; ++i) {
      senders[i % senders.size()]->send(
          segmentBytes(kFirstConv + i, IKCP_CMD_PUSH, 0, 128, 0, 0, 0));
    }
    // Each address's first conversation is open; its next segment comes back acknowledged.
    for (uint32_t a = 0; a < senders.size(); ++a) {
      ASSERT_TRUE(senders[a]->roundTrip(kFirstConv + a, 1));
    }
    EXPECT_EQ(s.proxy->conversationCount(), c.expected);
    EXPECT_EQ(s.proxy->acceptedCount(), c.expected);
    ASSERT_TRUE(s.target.waitForConnections(c.expected));
    EXPECT_EQ(s.target.connections().size(), c.expected);
    EXPECT_EQ(openDescriptors(), descriptors + 2 * c.expected);

    s.target.closeConnections();
    EXPECT_TRUE(waitUntil([&] { return s.proxy->conversationCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptors; }));
  }
}

// A silent conversation is closed after the idle time-out, frees its descriptors and its
// place under the limits.
TEST(KcpProxyServerUnderFlood, SilentConversationsCloseAndFreeTheirPlaces) {
  ServerUnderTest s(KcpSessionLimits{100, 3, 200});
  ASSERT_TRUE(s.proxy);
  DatagramSender sender("127.0.0.1", s.proxy->udpPort());
  const size_t descriptors = openDescriptors();
  for (uint32_t conv = 1; conv <= 3; ++conv) ASSERT_TRUE(sender.roundTrip(conv, 0));
  ASSERT_TRUE(s.target.waitForConnections(3));

  EXPECT_TRUE(waitUntil([&] { return s.proxy->conversationCount() == 0; }));
  s.target.closeConnections();
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() == descriptors; }));

  ASSERT_TRUE(sender.roundTrip(4, 0));
  EXPECT_EQ(s.proxy->acceptedCount(), 4u);
}

// The target does not read while the client pushes: the server stops taking messages out of
// KCP, its receive window closes, and what it holds stays bounded; once the target reads,
// the whole stream arrives in order.
TEST(KcpProxyServerBackPressure, ATargetThatDoesNotReadClosesTheReceiveWindow) {
  ServerUnderTest s({}, 4096);
  ASSERT_TRUE(s.proxy);
  FakeKcpServer client;
  client.aimAt(s.proxy->udpPort());
  constexpr uint32_t kConv = 7;
  client.sendWithoutCongestionControl(kConv);
  uint64_t pushed = client.pushStream(kConv, 0, 1);
  ASSERT_TRUE(client.pumpUntil([&] { return s.target.waitForConnections(1, 0ms); }));
  expectBackPressure(client, kConv, s.target.connections().front(), pushed);
}

// A reply read from the target leaves as messages of one segment each.
TEST(KcpProxyServerBackPressure, RepliesLeaveAsOneSegmentMessages) {
  ServerUnderTest s;
  ASSERT_TRUE(s.proxy);
  FakeKcpServer client;
  client.aimAt(s.proxy->udpPort());
  constexpr uint32_t kConv = 8;
  client.send(kConv, "hello");
  ASSERT_TRUE(client.pumpUntil([&] { return s.target.waitForConnections(1, 0ms); }));
  const std::string reply = streamPiece(0, 2400);
  ASSERT_EQ(::send(s.target.connections().front(), reply.data(), reply.size(), 0), 2400);
  std::string carried;
  ASSERT_TRUE(client.pumpUntil([&] {
    carried.clear();
    for (const auto& m : client.messages(kConv)) carried += m;
    return carried.size() >= reply.size();
  }));
  EXPECT_EQ(carried, reply);
  for (const auto& m : client.messages(kConv)) EXPECT_LE(m.size(), 1176u);
  for (const Header& h : client.pushes()) EXPECT_EQ(h.frg, 0u);
}

}  // namespace
