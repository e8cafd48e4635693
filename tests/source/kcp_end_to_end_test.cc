/*
 * Sends real WebSocket traffic through the whole chain on loopback: the client socket connects to
 * the tunnel's local TCP port, the tunnel carries the bytes as KCP over UDP to the proxy, and the
 * proxy opens a TCP connection to the test server. Parts start from the far end, because each
 * needs the port of the one after it. Socket events arrive on the main queue, so the test thread
 * has to pump that queue while it waits. A last test sends hand-made datagrams to the proxy
 * without a tunnel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/websocket/web_socket.h"
#include "source/kcp_proxy_server.h"
#include "tests/source/kcp_tunnel_fixture.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/web_socket_test_server.h"

namespace {

using namespace std::chrono_literals;
using kcptest::TunnelRun;
using platform::KcpProxyServer;
using platform::test::TestCertificates;
using platform::test::WebSocketTestServer;

// Records the socket's events; touched only on the main queue (the test thread).
class Recorder : public platform::WebSocketDelegate {
 public:
  void webSocketDidOpen() override { events.push_back("open"); }
  void webSocketDidFail(int code, const std::string&) override {
    failCode = code;
    events.push_back("fail");
  }
  void webSocketDidReceiveMessage(const std::string& text) override { messages.push_back(text); }
  void webSocketDidClose(int, const std::string&) override { events.push_back("close"); }
  bool has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::vector<std::string> events;
  std::vector<std::string> messages;
  int failCode = 0;
};

void runThroughTunnel(bool secure) {
  // Declared first, so it is destroyed after the server, proxy, tunnel and socket.
  platform::MainQueuePump pump;
  std::shared_ptr<TestCertificates> certificates;
  WebSocketTestServer::Options serverOptions;
  platform::WebSocketOptions clientOptions;
  clientOptions.protocols = {"janus-protocol"};
  // Certificates go only to the server and the client. The proxy and the tunnel get no TLS
  // settings and carry the encrypted bytes as they are.
  if (secure) {
    certificates = TestCertificates::generate();
    serverOptions.certificateFile = certificates->serverCertificateFile;
    serverOptions.privateKeyFile = certificates->serverKeyFile;
    clientOptions.extraCaFile = certificates->caFile;
  }
  WebSocketTestServer server(serverOptions);
  KcpProxyServer::Options proxyOptions;
  proxyOptions.targetPort = server.port();
  auto proxy = KcpProxyServer::start(proxyOptions);
  ASSERT_TRUE(proxy);

  TunnelRun tunnel;
  ASSERT_EQ(tunnel.start("127.0.0.1", proxy->udpPort()), 0);
  // The URL names the tunnel's port and not the server's, so the connection cannot succeed by
  // going around the tunnel.
  const std::string url =
      (secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(tunnel.localPort()) + "/";
  auto recorder = std::make_shared<Recorder>();
  auto socket = platform::WebSocket::create(url, clientOptions, recorder);
  socket->open();
  // Waiting for either event lets a refused connection end the wait at once, and the next line
  // then prints its code.
  ASSERT_TRUE(pump.pumpUntil([&] { return recorder->has("open") || recorder->has("fail"); }));
  ASSERT_TRUE(recorder->has("open")) << recorder->failCode;
  EXPECT_EQ(socket->negotiatedProtocol(), "janus-protocol");

  std::string large(100000, '\0');
  // Uses only the letters A to W, which are valid in a text message. The period of 23 makes lost
  // or reordered pieces visible, because usual block sizes are not multiples of it.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + i % 23);
  socket->send("{\"janus\":\"ping\"}");
  socket->send(large);
  // The server echoes each message, so two replies mean that both crossed the tunnel in each
  // direction.
  ASSERT_TRUE(pump.pumpUntil([&] { return recorder->messages.size() == 2; }));
  EXPECT_EQ(recorder->messages[0], "{\"janus\":\"ping\"}");
  // Compared as a bool so that a failure does not print 100000 characters.
  EXPECT_TRUE(recorder->messages[1] == large);
  server.sendToAll("{\"janus\":\"event\"}");
  ASSERT_TRUE(pump.pumpUntil([&] { return recorder->messages.size() == 3; }));
  EXPECT_EQ(recorder->messages[2], "{\"janus\":\"event\"}");
  EXPECT_EQ(proxy->acceptedCount(), 1u);

  // KCP carries no end of stream, so the server's close of its TCP connection stays at the
  // proxy; the tunnel ends when the client side drops its connection, as a released session
  // does by destroying its socket.
  socket->close();
  EXPECT_TRUE(server.waitForClose(5s));
  // Destroying the socket drops its TCP connection, which lets the tunnel end; finish has to come
  // after it.
  socket.reset();
  EXPECT_EQ(tunnel.finish(), 0);
  // The proxy drops the conversation in its own time, so the count is polled.
  EXPECT_TRUE(pump.pumpUntil([&] { return proxy->conversationCount() == 0; }));
}

TEST(KcpEndToEnd, WebSocketReachesTheServerThroughTheTunnel) { runThroughTunnel(false); }

TEST(KcpEndToEnd, TlsWebSocketThroughTheTunnel) { runThroughTunnel(true); }

// An acknowledgement, a window request and a datagram shorter than a header must not make the
// proxy connect to its target; only the data segment of conversation 6 may.
TEST(KcpEndToEnd, ProxyOpensConversationsOnlyForData) {
  WebSocketTestServer server;
  KcpProxyServer::Options proxyOptions;
  proxyOptions.targetPort = server.port();
  auto proxy = KcpProxyServer::start(proxyOptions);
  ASSERT_TRUE(proxy);
  const int fd = kcptest::boundUdpSocket();
  const sockaddr_in to = kcptest::loopback(proxy->udpPort());
  // The data segment comes last: once its conversation is open, the proxy has handled the
  // datagrams before it, which loopback delivers in order.
  for (const std::string& d :
       {kcptest::segmentBytes(5, IKCP_CMD_ACK, 0, 128, 0, 3, 0),
        kcptest::segmentBytes(5, IKCP_CMD_WASK, 0, 128, 0, 0, 0), std::string("short"),
        kcptest::segmentBytes(6, IKCP_CMD_PUSH, 0, 128, 0, 0, 0, "data")}) {
    // The result is not checked: if the last datagram is not sent, the wait below fails.
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  platform::MainQueuePump pump;
  EXPECT_TRUE(pump.pumpUntil([&] { return proxy->acceptedCount() > 0; }));
  // A connection opened for conversation 5 or for the short datagram would make this more than 1.
  EXPECT_EQ(proxy->acceptedCount(), 1u);
  close(fd);
}

}  // namespace
