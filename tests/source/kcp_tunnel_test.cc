#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>

#include "platform/dispatch/clock.h"
#include "source/tcp_proxy.h"
#include "source/xkcp_client.h"
#include "tests/source/kcp_tunnel_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace kcptest;
using platform::test::LogCapture;

// A connected tunnel: fake server, tunnel thread and one TCP client whose first bytes have
// opened conversation `conv`.
struct Connected {
  FakeKcpServer server;
  TunnelRun tunnel;
  std::unique_ptr<TcpClient> client;
  uint32_t conv = 0;

  void open() {
    ASSERT_EQ(tunnel.start("127.0.0.1", server.port()), 0);
    conv = tcp_proxy_next_conv();
    client = std::make_unique<TcpClient>(tunnel.localPort());
    ASSERT_TRUE(client->connected());
    client->write("hello");
    ASSERT_TRUE(server.pumpUntil([&] { return !server.messages(conv).empty(); }));
    EXPECT_EQ(server.messages(conv), std::vector<std::string>{"hello"});
  }
};

TEST(KcpTunnel, CarriesBothDirectionsAndEndsWithItsConnection) {
  LogCapture logs;
  xkcp_client_stop();  // with no tunnel: nothing, and nothing left over for the next start
  Connected c;
  c.open();
  EXPECT_TRUE(logs.contains("kcp event start"));
  EXPECT_TRUE(logs.contains("kcp event main loop"));
  EXPECT_TRUE(logs.contains("ikcp accept tcp socket fd:"));
  EXPECT_TRUE(logs.contains("sndwnd:2048,rcvwnd:2048,nodelay:1,interval:20,resend:8,nc:0"));
  const xkcp_config* config = xkcp_config_get();
  EXPECT_EQ(config->local_addr, "127.0.0.1");
  EXPECT_EQ(config->local_port, c.tunnel.localPort());
  EXPECT_GE(config->local_port, 10201);
  EXPECT_LE(config->local_port, 10299);

  c.server.send(c.conv, "world");
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->received == "world";
  }));

  c.client.reset();  // closing the TCP connection ends the loop
  EXPECT_EQ(c.tunnel.finish(), 0);
  EXPECT_TRUE(logs.contains("kcp event release"));
  EXPECT_TRUE(logs.contains("xkcp tcp_client_event_cb what is ["));
}

// The detail lines (levels 6 and 7) are printed as the tunnel writes them, without lowering
// the logger's default threshold.
TEST(KcpTunnel, DetailLinesPassTheDefaultThreshold) {
  ASSERT_EQ(platform::log::threshold(), platform::log::Level::Info);
  LogCapture logs{LogCapture::KeepThreshold{}};
  Connected c;
  c.open();
  c.server.send(c.conv, "world");
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->received == "world";
  }));
  for (const char* line :
       {"[evg][7]", "sndwnd:2048,rcvwnd:2048,nodelay:1,interval:20,resend:8,nc:0", "[evg][6]",
        "tcpfrom conv:", "tcpto conv [", "udpto conv:", "udpfrom sock:"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

TEST(KcpTunnel, ANewConnectionTakesANewConversationAndReplacesTheOld) {
  LogCapture logs;
  Connected c;
  c.open();
  TcpClient second(c.tunnel.localPort());
  ASSERT_TRUE(second.connected());
  second.write("two");
  const uint32_t next = c.conv + 1;
  ASSERT_TRUE(c.server.pumpUntil([&] { return !c.server.messages(next).empty(); }));
  EXPECT_EQ(c.server.messages(next), std::vector<std::string>{"two"});
  // The first connection was closed by the tunnel.
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->closed;
  }));
  EXPECT_TRUE(logs.contains("ikcp  free tcp socket fd:"));
  // The old conversation is gone: its datagrams are dropped.
  c.server.send(c.conv, "late");
  ASSERT_TRUE(c.server.pumpUntil(
      [&] { return logs.contains("udp_recv_cb -- cant get kcp from peer data!!!!!!"); }));
  c.server.send(next, "ok");
  ASSERT_TRUE(c.server.pumpUntil([&] {
    second.drain();
    return second.received == "ok";
  }));
  EXPECT_TRUE(c.client->received.empty());
}

// A TCP read becomes messages of one segment each: none waits for a second fragment.
TEST(KcpTunnel, TcpChunksFitOneSegmentAndLargeServerMessagesWhole) {
  LogCapture logs;
  Connected c;
  c.open();
  const size_t pushesBefore = c.server.pushes().size();
  const std::string written(2400, 'a');
  c.client->write(written);
  std::string carried;
  ASSERT_TRUE(c.server.pumpUntil([&] {
    carried.clear();
    const auto messages = c.server.messages(c.conv);
    for (size_t i = 1; i < messages.size(); ++i) carried += messages[i];
    return carried.size() >= written.size();
  }));
  EXPECT_EQ(carried, written);
  const auto messages = c.server.messages(c.conv);
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_LE(messages[i].size(), 1176u);
  std::set<uint32_t> sequence;
  for (size_t i = pushesBefore; i < c.server.pushes().size(); ++i) {
    EXPECT_EQ(c.server.pushes()[i].frg, 0u);
    sequence.insert(c.server.pushes()[i].sn);
  }
  EXPECT_EQ(sequence.size(), messages.size() - 1);  // 1176 + 1176 + 48 when read at once

  std::string large(5000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  c.server.send(c.conv, large);
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->received.size() >= large.size();
  }));
  EXPECT_EQ(c.client->received, large);
  EXPECT_TRUE(logs.contains("obuf is small, need to extend it"));
}

// Datagrams of conversations the tunnel does not know are logged at a bounded rate.
TEST(KcpTunnel, AFloodOfUnknownConversationsLogsBoundedLines) {
  LogCapture logs;
  Connected c;
  c.open();
  for (uint32_t conv = 5000; conv < 5600; ++conv) {
    const std::string datagram = segmentBytes(conv, IKCP_CMD_PUSH, 0, 128, 0, 0, 0);
    sendto(c.server.fd(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&c.server.client()), sizeof(c.server.client()));
  }
  // Sent after the flood from the same socket: once it has arrived, the flood has been read.
  c.server.send(c.conv, "after");
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->received == "after";
  }));
  const size_t lines = logs.count("udp_recv_cb -- cant get kcp from peer data!!!!!!");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 10u);
}

// A TCP read leaves at once, as messages of one segment each, without waiting for the
// update tick.
TEST(KcpTunnel, ATcpReadLeavesAtOnce) {
  event_base* base = event_base_new();
  bufferevent* pair[2] = {nullptr, nullptr};
  ASSERT_EQ(bufferevent_pair_new(base, 0, pair), 0);
  std::vector<std::string> sent;
  {
    xkcp_task task;
    task.kcp = ikcp_create(1, &sent);
    xkcp_apply_config(task.kcp);
    task.kcp->output = captureOutput;
    task.bev = pair[0];
    bufferevent_enable(pair[0], EV_READ | EV_WRITE);
    bufferevent_enable(pair[1], EV_READ | EV_WRITE);
    ikcp_update(task.kcp, xkcp_clock_ms());  // the tick that has started the block's clock
    const std::string written(2400, 'a');
    bufferevent_write(pair[1], written.data(), written.size());
    ASSERT_EQ(evbuffer_get_length(bufferevent_get_input(pair[0])), written.size());

    xkcp_pump_tcp(&task);
    ASSERT_FALSE(sent.empty());
    const auto first = parseDatagram(sent.front());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().cmd, IKCP_CMD_PUSH);
    EXPECT_EQ(first.front().len, 1176u);
    EXPECT_EQ(first.front().frg, 0u);
    EXPECT_EQ(task.kcp->nsnd_que + task.kcp->nsnd_buf, 3u);  // 1176 + 1176 + 48
  }
  bufferevent_free(pair[1]);
  event_base_free(base);
}

// The server pushes while the local reader does not read: the tunnel stops taking messages
// out of KCP and its receive window closes; once the reader reads, the stream arrives whole.
TEST(KcpTunnel, AReaderThatDoesNotReadClosesTheReceiveWindow) {
  FakeKcpServer server;
  TunnelRun tunnel;
  ASSERT_EQ(tunnel.start("127.0.0.1", server.port()), 0);
  const uint32_t conv = tcp_proxy_next_conv();
  TcpClient client(tunnel.localPort(), 4096);
  ASSERT_TRUE(client.connected());
  client.write("hello");
  ASSERT_TRUE(server.pumpUntil([&] { return !server.messages(conv).empty(); }));
  server.sendWithoutCongestionControl(conv);
  expectBackPressure(server, conv, client.fd, 0);
}

TEST(KcpTunnel, DatagramsFromAnyOtherAddressAreIgnored) {
  Connected c;
  c.open();
  ASSERT_TRUE(c.server.hasClient());
  // A forged first segment of the server's stream, from another socket.
  const int intruder = boundUdpSocket();
  const std::string forged = segmentBytes(c.conv, IKCP_CMD_PUSH, 0, 2048, 0, 0, 0, "EVIL");
  for (int i = 0; i < 3; ++i) {
    sendto(intruder, forged.data(), forged.size(), 0,
           reinterpret_cast<const sockaddr*>(&c.server.client()), sizeof(c.server.client()));
  }
  c.server.poll(50);
  c.server.send(c.conv, "GOOD");
  ASSERT_TRUE(c.server.pumpUntil([&] {
    c.client->drain();
    return c.client->received.size() >= 4;
  }));
  EXPECT_EQ(c.client->received, "GOOD");
  close(intruder);
}

TEST(KcpTunnel, StopEndsTheTunnelEvenBeforeItsLoopRuns) {
  FakeKcpServer server;
  TunnelRun tunnel;
  // Stopped from inside start-up, before the loop has run.
  ASSERT_EQ(tunnel.start("127.0.0.1", server.port(), [](int32_t) { xkcp_client_stop(); }), 0);
  EXPECT_EQ(tunnel.finish(), 0);

  // Stops racing with start-ups from another thread always end them.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> started{false};
    std::thread stopper([&] {
      while (!started) std::this_thread::yield();
      xkcp_client_stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      xkcp_client_stop();
    });
    TunnelRun racing;
    started = true;
    const int32_t ready = racing.start("127.0.0.1", server.port());
    EXPECT_EQ(ready, 0);
    stopper.join();
    xkcp_client_stop();
    EXPECT_EQ(racing.finish(std::chrono::seconds(5)), 0);
  }
}

TEST(KcpTunnel, StartUpFailuresReturnNegativeResults) {
  LogCapture logs;
  TunnelRun unresolvable;
  EXPECT_EQ(unresolvable.start("no-such-host.invalid", 10030), XKCP_ERR_HOST);
  EXPECT_EQ(unresolvable.finish(), XKCP_ERR_HOST);
  EXPECT_TRUE(logs.contains("ERROR, no such host as no-such-host.invalid"));

  // A port some other process holds is never used: the listener fails, the caller learns it
  // before anything connects.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  const uint16_t held = localPortOf(holder);
  std::promise<int32_t> ready;
  const int32_t result =
      xkcp_client_start("127.0.0.1", 10030, held, nullptr, [&](int32_t r) { ready.set_value(r); });
  EXPECT_EQ(result, XKCP_ERR_LISTENER);
  EXPECT_EQ(ready.get_future().get(), XKCP_ERR_LISTENER);
  EXPECT_TRUE(logs.contains("kcp Couldn't create listener: [Address already in use]"));
  close(holder);
}

TEST(KcpTunnel, SigpipeIsHeldOnTheTunnelThreadAndTheMaskRestored) {
  FakeKcpServer server;
  std::atomic<bool> blockedInside{false};
  std::thread runner([&] {
    const int32_t result =
        xkcp_client_start("127.0.0.1", server.port(), 0, nullptr, [&](int32_t r) {
          if (r != 0) return;
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          blockedInside = sigismember(&mask, SIGPIPE) == 1;
          // What a write to a vanished TCP peer raises on this thread.
          pthread_kill(pthread_self(), SIGPIPE);
          xkcp_client_stop();
        });
    EXPECT_EQ(result, 0);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  });
  runner.join();
  EXPECT_TRUE(blockedInside);
}

TEST(KcpTunnel, UpdateClockIsMonotonicAndIndependentOfInstalledClocks) {
  class BackwardsClock : public platform::Clock {
   public:
    int64_t wallMillis() const override { return wall_ -= 3'600'000; }
    TimePoint monotonic() const override { return TimePoint{}; }

   private:
    mutable int64_t wall_ = 1'700'000'000'000;
  };
  platform::Clock::install(std::make_shared<BackwardsClock>());
  const uint32_t first = xkcp_clock_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint32_t second = xkcp_clock_ms();
  platform::Clock::installSystemClock();
  EXPECT_GE(static_cast<int32_t>(second - first), 30);
  EXPECT_LT(static_cast<int32_t>(second - first), 5000);
}

}  // namespace
