/*
 * Drives the client WebSocket against a test server and checks the events it reports, the frames
 * that cross and the codes given for each kind of ending. Delegate events arrive through the main
 * queue, which runs while the test thread pumps it, so a test triggers something and then pumps
 * until the recorded events satisfy a condition. What the server saw is awaited through the
 * server's own waits instead. The session tests run once over ws and once over wss, while
 * connections that fail to open have a separate fixture that demands a single failure event.
 */
#include "platform/websocket/web_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "tests/support/main_queue_pump.h"
#include "tests/support/web_socket_test_server.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test::TestCertificates;
using test::WebSocketTestServer;

// Records every event in arrival order; touched only on the main queue (the test thread).
class RecordingDelegate : public WebSocketDelegate {
 public:
  void webSocketDidOpen() override { events.push_back("open"); }
  void webSocketDidFail(int code, const std::string& reason) override {
    failCode = code;
    failReason = reason;
    events.push_back("fail");
  }
  void webSocketDidReceiveMessage(const std::string& text) override {
    messages.push_back(text);
    events.push_back("message");
    // The hook runs last, after the message is recorded, so it may destroy the socket without
    // losing the entry for the message being delivered.
    if (onMessage) onMessage(text);
  }
  void webSocketDidClose(int code, const std::string& reason) override {
    closeCode = code;
    closeReason = reason;
    events.push_back("close");
  }

  bool has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Waits that expect an open also stop on this, so a refused connection ends the wait at once and
  // shows its reason instead of running into the timeout.
  bool finished() const { return has("fail") || has("close"); }

  std::vector<std::string> events;
  std::vector<std::string> messages;
  // Zero means no failure was recorded; expectFailure relies on this when it requires a nonzero
  // code.
  int failCode = 0;
  std::string failReason;
  int closeCode = 0;
  std::string closeReason;
  std::function<void(const std::string&)> onMessage;
};

std::shared_ptr<TestCertificates> certificates() {
  // Generated on first use and then shared by the whole process, so the CA the client trusts is
  // the one behind the certificates the server presents.
  static std::shared_ptr<TestCertificates> certs = TestCertificates::generate();
  return certs;
}

WebSocketOptions janusOptions(bool trustTestCa) {
  WebSocketOptions options;
  options.protocols = {"janus-protocol"};
  // Without this the client has no reason to accept the test server's certificate, which is what
  // UntrustedCertificate relies on.
  if (trustTestCa) options.extraCaFile = certificates()->caFile;
  return options;
}

WebSocketTestServer::Options serverOptions(bool secure) {
  WebSocketTestServer::Options options;
  // With secure false both file names stay unset, and the server speaks plain ws.
  if (secure) {
    options.certificateFile = certificates()->serverCertificateFile;
    options.privateKeyFile = certificates()->serverKeyFile;
  }
  return options;
}

// Runs over ws:// and over wss:// (the test CA trusted only through extraCaFile).
class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam can already be
  // used in the initializer.
  WebSocketTest() : server(serverOptions(GetParam())) {}

  std::shared_ptr<WebSocket> openSocket() {
    auto socket = WebSocket::create(server.url(), janusOptions(true), delegate);
    socket->open();
    // EXPECT is used here because the ASSERT macros return void and cannot appear in a function
    // that returns a value. A failed opening is therefore reported, and the test goes on with the
    // socket it gets.
    EXPECT_TRUE(pump.pumpUntil([&] { return delegate->has("open") || delegate->finished(); }));
    EXPECT_EQ(delegate->events, std::vector<std::string>{"open"}) << delegate->failReason;
    return socket;
  }

  // Members are destroyed in reverse order, so the pump, declared first, outlives both the server
  // and the delegate.
  MainQueuePump pump;
  WebSocketTestServer server;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The suffix makes the two runs of a test tell themselves apart by
                           // name, ending in /Ws and /Wss.
                           return info.param ? "Wss" : "Ws";
                         });

TEST_P(WebSocketTest, NegotiatesJanusProtocolAndExchangesTextFrames) {
  auto socket = WebSocket::create(server.url(), janusOptions(true), delegate);
  EXPECT_EQ(socket->negotiatedProtocol(), "");
  socket->open();
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->has("open") || delegate->finished(); }));
  ASSERT_EQ(delegate->events, std::vector<std::string>{"open"}) << delegate->failReason;
  EXPECT_EQ(socket->negotiatedProtocol(), "janus-protocol");
  EXPECT_EQ(server.lastOfferedProtocols(), "janus-protocol");

  socket->send("{\"janus\":\"keepalive\"}");
  // The server echoes by default, so one sent message comes back as exactly one received message.
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->messages.size() == 1; }));
  EXPECT_EQ(delegate->messages[0], "{\"janus\":\"keepalive\"}");

  // 100000 bytes exceed 65535, the most a frame's 16-bit length field can hold, so sent as one
  // frame this text needs the 64-bit length form.
  std::string large(100000, 'x');
  server.sendToAll("from the server");
  server.sendToAll(large);
  // Three messages are the echo of the keepalive plus the two the server sent by itself.
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->messages.size() == 3; }));
  EXPECT_EQ(delegate->messages[1], "from the server");
  EXPECT_EQ(delegate->messages[2], large);
  EXPECT_EQ(server.receivedMessages(), std::vector<std::string>{"{\"janus\":\"keepalive\"}"});
}

TEST_P(WebSocketTest, NoSubProtocolWhenTheServerChoosesNone) {
  WebSocketTestServer::Options options = serverOptions(GetParam());
  // The server knows no protocol that the client offers. The connection must still open, and the
  // empty string then stands for no agreement.
  options.protocols = {"other-protocol"};
  WebSocketTestServer otherServer(options);
  auto socket = WebSocket::create(otherServer.url(), janusOptions(true), delegate);
  socket->open();
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->has("open") || delegate->finished(); }));
  EXPECT_EQ(delegate->events, std::vector<std::string>{"open"});
  EXPECT_EQ(socket->negotiatedProtocol(), "");
}

TEST_P(WebSocketTest, SendsFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
  auto socket = openSocket();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run. The
    // socket can be captured by reference because the threads are joined before it goes out of
    // scope.
    threads.emplace_back([&socket, t] {
      // The body length is 1 + (n * 37) % 3000, so n = 0 gives 1, n = 81 gives 2998 and n = 82
      // wraps to 35. The fill letter depends on the thread: thread 2 writes 'c'.
      for (int n = 0; n < kPerThread; ++n) {
        // Sizes vary so that a frame split or interleaved with another would show.
        socket->send(std::to_string(t) + ":" + std::to_string(n) + ":" +
                     std::string(static_cast<size_t>(1 + (n * 37) % 3000), 'a' + t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(server.waitForMessages(kThreads * kPerThread, 10s));

  // Maps a thread to the number expected next from it. A thread not seen yet starts at 0, because
  // operator[] value-initializes the entry.
  std::map<int, int> next;
  for (const std::string& message : server.receivedMessages()) {
    size_t first = message.find(':');
    // If there is no colon at all, first is npos, first + 1 wraps to 0 and this search fails too,
    // so the single check on second covers both separators.
    size_t second = message.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << message.substr(0, 40);
    int t = std::stoi(message.substr(0, first));
    int n = std::stoi(message.substr(first + 1, second - first - 1));
    EXPECT_EQ(n, next[t]) << "thread " << t;
    // Set from the number received rather than counted up, so one gap gives one failure instead of
    // failing the rest of that thread's messages.
    next[t] = n + 1;
    EXPECT_EQ(message.substr(second + 1),
              std::string(static_cast<size_t>(1 + (n * 37) % 3000), 'a' + t));
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
  // The 4 * 200 = 800 echoes must come back as well, which exercises receiving after heavy
  // sending.
  ASSERT_TRUE(pump.pumpUntil(
      [&] { return delegate->messages.size() == static_cast<size_t>(kThreads * kPerThread); }));
}

TEST_P(WebSocketTest, CloseByTheClientReportsCodeAndReason) {
  auto socket = openSocket();
  // Codes 4000 to 4999 are set aside by the WebSocket protocol for private use, so the value can't
  // be mistaken for one the protocol generates.
  socket->close(4000, "leaving the room");
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->finished(); }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(delegate->closeCode, 4000);
  EXPECT_EQ(delegate->closeReason, "leaving the room");
  ASSERT_TRUE(server.waitForClose(10s));
  EXPECT_EQ(server.lastCloseCode(), 4000);
  EXPECT_EQ(server.lastCloseReason(), "leaving the room");
}

TEST_P(WebSocketTest, CloseByTheServerReportsCodeAndReason) {
  auto socket = openSocket();
  server.closeAll(4001, "room destroyed");
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->finished(); }));
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(delegate->closeCode, 4001);
  EXPECT_EQ(delegate->closeReason, "room destroyed");
}

TEST_P(WebSocketTest, CloseSendsWhatWasQueuedBeforeIt) {
  auto socket = openSocket();
  for (int n = 0; n < 100; ++n) socket->send("frame " + std::to_string(n));
  socket->close(1000, "done");
  // Must be discarded: the expected list below ends at frame 99, so the exact comparison catches a
  // lost frame as well as this late one.
  socket->send("after close");
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->finished(); }));
  EXPECT_EQ(delegate->closeCode, 1000);
  std::vector<std::string> expected;
  for (int n = 0; n < 100; ++n) expected.push_back("frame " + std::to_string(n));
  EXPECT_EQ(server.receivedMessages(), expected);
  ASSERT_TRUE(server.waitForClose(10s));
  EXPECT_EQ(server.lastCloseCode(), 1000);
}

// The signalling channel asks for the close and drops the socket at once.
TEST_P(WebSocketTest, CloseThenDestroyStillSendsWhatWasQueued) {
  auto socket = openSocket();
  socket->send("{\"janus\":\"destroy\"}");
  socket->close(1000, "");
  // Drops the test's reference before the main queue is pumped again. The queued text and the
  // close frame must still reach the server.
  socket.reset();
  ASSERT_TRUE(server.waitForClose(10s));
  EXPECT_EQ(server.receivedMessages(), std::vector<std::string>{"{\"janus\":\"destroy\"}"});
  EXPECT_EQ(server.lastCloseCode(), 1000);
  // Runs whatever was posted to the main queue, so that the missing close event below means it was
  // withheld and not merely undelivered.
  pump.pumpPending();
  EXPECT_EQ(delegate->events, std::vector<std::string>{"open"});
}

TEST_P(WebSocketTest, SendsBeforeOpenGoOutOnceOpen) {
  auto socket = WebSocket::create(server.url(), janusOptions(true), delegate);
  // Sent before open is even called, so the socket has to keep the text until the handshake is
  // done.
  socket->send("early");
  socket->open();
  ASSERT_TRUE(server.waitForMessages(1, 10s));
  EXPECT_EQ(server.receivedMessages(), std::vector<std::string>{"early"});
}

TEST_P(WebSocketTest, ServerDroppingTheConnectionReportsConnectionLost) {
  auto socket = openSocket();
  server.dropAll();
  ASSERT_TRUE(pump.pumpUntil([&] { return delegate->finished(); }));
  // An ending without a closing handshake counts as a failure, not as a close, even though the
  // socket had been open.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"open", "fail"}));
  EXPECT_EQ(delegate->failCode, WebSocket::kConnectionLostCode);
}

TEST_P(WebSocketTest, DestroyedInsideACallbackDeliversNothingMore) {
  std::shared_ptr<WebSocket> socket = openSocket();
  int messagesAfterReset = 0;
  bool reset = false;
  delegate->onMessage = [&](const std::string&) {
    // Counted before the flag is set, so the message that destroys the socket is not counted
    // itself; a second delivery would make the count 1.
    if (reset) ++messagesAfterReset;
    reset = true;
    socket.reset();
  };
  server.setMessageHandler([](WebSocketTestServer::Connection& connection, const std::string&) {
    // A burst gives the socket further messages to have queued or in flight when the first one
    // destroys it.
    for (int n = 0; n < 50; ++n) connection.send("burst");
  });
  socket->send("go");
  ASSERT_TRUE(pump.pumpUntil([&] { return reset; }));
  // The socket's thread has ended with it: whatever it posted before is queued now.
  pump.pumpPending();
  EXPECT_EQ(messagesAfterReset, 0);
  EXPECT_FALSE(delegate->finished());
}

TEST_P(WebSocketTest, DestroyedOnAnotherThreadWhileTrafficFlows) {
  std::shared_ptr<WebSocket> socket = openSocket();
  server.setMessageHandler([](WebSocketTestServer::Connection& connection, const std::string& t) {
    connection.send(t);
    connection.send(t);
  });
  std::atomic<bool> destroyed{false};
  std::thread sender([&] {
    for (int n = 0; n < 200; ++n) socket->send("ping " + std::to_string(n));
    // Destroyed once the echoes have begun to come back, while the rest are on their way.
    server.waitForMessages(1, 10s);
    socket.reset();
    // Set after reset returns, so the pump sees it only once this thread has let go of the socket.
    destroyed = true;
    DispatchQueue::main()->async([] {});  // wakes the pump
  });
  pump.pumpUntil([&] { return destroyed.load(); });
  sender.join();
  // Events delivered before the destruction are legitimate and vary from run to run, so the test
  // takes a count here and requires that pumping adds nothing to it.
  size_t seen = delegate->events.size();
  pump.pumpPending();
  EXPECT_EQ(delegate->events.size(), seen);
}

TEST_P(WebSocketTest, DroppedDelegateDiscardsEvents) {
  auto socket = WebSocket::create(server.url(), janusOptions(true), delegate);
  std::weak_ptr<RecordingDelegate> weak = delegate;
  // The fixture held the one strong reference besides any the socket might keep, so the expired
  // weak pointer at the end shows that the socket keeps none.
  delegate.reset();
  socket->open();
  ASSERT_TRUE(server.waitForConnections(1, 10s));
  socket->send("still sends");
  ASSERT_TRUE(server.waitForMessages(1, 10s));
  pump.pumpPending();
  EXPECT_TRUE(weak.expired());
}

// Failures before the socket opened never carry the connection-lost code.
class WebSocketFailureTest : public ::testing::Test {
 protected:
  void expectFailure(const std::string& url, WebSocketOptions options) {
    auto socket = WebSocket::create(url, std::move(options), delegate);
    socket->open();
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller's own
    // checks still run afterwards.
    ASSERT_TRUE(pump.pumpUntil([&] { return delegate->finished(); }));
    // Comparing the whole list also rules out an open before the failure and a second report after
    // it.
    EXPECT_EQ(delegate->events, std::vector<std::string>{"fail"});
    EXPECT_NE(delegate->failCode, WebSocket::kConnectionLostCode);
    EXPECT_NE(delegate->failCode, 0);
    EXPECT_FALSE(delegate->failReason.empty());
    EXPECT_EQ(socket->negotiatedProtocol(), "");
  }

  MainQueuePump pump;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// A port that was just free on 127.0.0.1 and has no listener.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves port 0, which asks the kernel for a free port at bind. getsockname
  // then reads back the chosen one, and since listen is not called, a connection there is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(WebSocketFailureTest, ConnectionRefused) {
  expectFailure("ws://127.0.0.1:" + std::to_string(closedPort()) + "/", janusOptions(false));
  // A refused connection passes the system's errno value through as the failure code.
  EXPECT_EQ(delegate->failCode, ECONNREFUSED);
}

TEST_F(WebSocketFailureTest, HostNameMismatch) {
  WebSocketTestServer::Options options;
  options.certificateFile = certificates()->wrongNameCertificateFile;
  options.privateKeyFile = certificates()->wrongNameKeyFile;
  WebSocketTestServer server(options);
  // The test CA is trusted here, which leaves the certificate's name as the ground for refusal.
  expectFailure(server.url(), janusOptions(true));
  EXPECT_EQ(delegate->failCode, WebSocket::kTlsFailedCode);
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(WebSocketFailureTest, UntrustedCertificate) {
  WebSocketTestServer server(serverOptions(true));
  // The same server options as the wss runs, but without the extra CA, so the trust setting alone
  // decides the outcome.
  expectFailure(server.url(), janusOptions(false));
  EXPECT_EQ(delegate->failCode, WebSocket::kTlsFailedCode);
  EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(WebSocketFailureTest, HandshakeRejected) {
  WebSocketTestServer::Options options;
  options.rejectHandshake = true;
  WebSocketTestServer server(options);
  expectFailure(server.url(), janusOptions(false));
  EXPECT_EQ(delegate->failCode, WebSocket::kHandshakeRejectedCode);
}

TEST_F(WebSocketFailureTest, InvalidUrls) {
  for (const char* url : {"http://127.0.0.1/", "ws://", "ws://host:99999/", "ws://user@host/"}) {
    SCOPED_TRACE(url);
    // Each URL needs a new delegate, because expectFailure compares the complete event list and a
    // reused one would hold two failures by the second URL. The four cases are a wrong scheme, no
    // host, a port above 65535 and user information in the address.
    delegate = std::make_shared<RecordingDelegate>();
    expectFailure(url, janusOptions(false));
    EXPECT_EQ(delegate->failCode, WebSocket::kInvalidUrlCode);
  }
}

TEST_F(WebSocketFailureTest, UnknownHost) {
  // The .invalid domain is reserved and does not resolve, so the lookup fails without depending on
  // a real host.
  expectFailure("ws://no-such-host.invalid/", janusOptions(false));
  EXPECT_EQ(delegate->failCode, WebSocket::kHostNotFoundCode);
}

}  // namespace
}  // namespace platform
