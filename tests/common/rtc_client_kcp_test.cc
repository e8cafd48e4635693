// Session clients in tunnel mode against the local room server behind the KCP server side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rtc_client.h"
#include "source/kcp_proxy_server.h"
#include "source/xkcp_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_queue_pump.h"
#include "tools/roomserver/room_server.h"

namespace {

// Records the channel states and errors the client reports, on whichever thread.
class StateRecorder : public RTCClientDelegate {
 public:
  std::vector<int64_t> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<int64_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.clear();
    errors_.clear();
  }

  void didChangeSignalChannelState(RTCClient&, int64_t state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  void didError(RTCClient&, int64_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(code);
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> states_;
  std::vector<int64_t> errors_;
};

// A listening socket on a free loopback port, as another process would hold it.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// A loopback port that is free now. Tests that need the tunnel to start at once use it
// instead of the tunnel's own range, which tunnels of other processes may hold.
int32_t freeLoopbackPort() { return HeldPort().port; }

class ClientKcp : public ::testing::Test {
 protected:
  void SetUp() override {
    roomserver::RoomServerOptions options;
    options.keepRecords = true;
    auto port = server.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
    startProxy(60000);
  }
  // The proxy drops a conversation that stays silent for `idleTimeoutMs`; the room server
  // ends the sessions of its connection then.
  void startProxy(uint32_t idleTimeoutMs) {
    proxy.reset();
    platform::KcpProxyServer::Options options;
    options.targetPort = port_;
    options.limits.idleTimeoutMs = idleTimeoutMs;
    proxy = platform::KcpProxyServer::start(options);
    ASSERT_TRUE(proxy);
  }
  void TearDown() override {
    proxy.reset();
    server.stop();
  }

  // A client in tunnel mode whose direct server is the room server itself, so that a fallback
  // still reaches the room.
  std::shared_ptr<RTCClient> connect(const std::string& kcpDomain, int64_t userId,
                                     std::function<int32_t()> localPortPicker = nullptr) {
    auto client = RTCClient::initWithDelegate(recorder, "app", roomserver::kDevelopmentToken, false,
                                              std::make_shared<RTCSettingContext>());
    client->setKcpLocalPortPicker(std::move(localPortPicker));
    client->setSignalChannelMode(1);
    client->setKcpServerDomain(kcpDomain);
    client->setKcpServerPort(proxy->udpPort());
    client->setKcpEnableCrypto(false);
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    client->connectToRoomWithId("room-kcp", userId, "user" + std::to_string(userId), false);
    return client;
  }

  // Releases the client and waits until its tunnel task has given it up.
  void releaseAndWait(std::shared_ptr<RTCClient>& client) {
    client->releaseClient();
    std::weak_ptr<RTCClient> weak = client;
    client.reset();
    EXPECT_TRUE(pump.pumpUntil([&] { return weak.expired(); }, std::chrono::seconds(10)));
  }

  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  std::unique_ptr<platform::KcpProxyServer> proxy;
  std::shared_ptr<StateRecorder> recorder = std::make_shared<StateRecorder>();
  uint16_t port_ = 0;
};

TEST_F(ClientKcp, JoinsTheRoomThroughTheTunnel) {
  auto client = connect("127.0.0.1", 301, freeLoopbackPort);
  ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }, std::chrono::seconds(10)));
  EXPECT_EQ(recorder->states(),
            (std::vector<int64_t>{RTCClientSignalStateConnecting, RTCClientSignalStateConnected}));
  EXPECT_EQ(server.roomUsers("room-kcp"), std::vector<int64_t>{301});
  EXPECT_EQ(proxy->acceptedCount(), 1u);

  // The leave and the destroy travel through the tunnel; closing the socket ends it.
  releaseAndWait(client);
  EXPECT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("destroy").size() == 1; }));
  EXPECT_EQ(server.requestsOfKind("leave").size(), 1u);
}

// Whether the tunnel starts or every port it tries is held by other processes, each port it
// names lies in its range.
TEST_F(ClientKcp, LocalPortsComeFromTheTunnelsRange) {
  platform::test::LogCapture logs;
  auto client = connect("127.0.0.1", 305);
  ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }));
  releaseAndWait(client);
  int named = 0;
  for (const auto& line : logs.lines()) {
    const size_t at = line.text.find("proxy port:");
    if (line.text.find("[RTC] ") != 0 || at == std::string::npos) continue;
    const int port = std::atoi(line.text.c_str() + at + std::strlen("proxy port:"));
    EXPECT_GE(port, 10201) << line.text;
    EXPECT_LE(port, 10299) << line.text;
    ++named;
  }
  EXPECT_EQ(named, 1);
}

TEST_F(ClientKcp, FallsBackToTheDirectConnection) {
  struct Case {
    const char* name;
    const char* kcpDomain;
    bool portHeld;
  };
  const Case cases[] = {
      {"unresolvable KCP server", "no-such-host.invalid", false},
      {"every local port it tries held elsewhere", "127.0.0.1", true},
  };
  int64_t userId = 310;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The held port is not one of the tunnel's range, so that tunnels of other processes
    // neither disturb the case nor are disturbed by it.
    HeldPort held;
    ASSERT_NE(held.port, 0);
    recorder->clear();
    std::function<int32_t()> picker;
    if (c.portHeld) picker = [port = held.port] { return int32_t{port}; };
    auto client = connect(c.kcpDomain, ++userId, picker);
    ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }, std::chrono::seconds(10)));
    EXPECT_EQ(recorder->states(), (std::vector<int64_t>{RTCClientSignalStateConnecting,
                                                        RTCClientSignalStateConnected}));
    EXPECT_TRUE(recorder->errors().empty());
    EXPECT_EQ(proxy->acceptedCount(), 0u);
    releaseAndWait(client);
  }
}

// A release at any step of the tunnel's start leaves nothing behind: no session at the room
// server, no connection, no tunnel run and a free tunnel queue.
TEST_F(ClientKcp, ReleaseAtEveryStepOfTheStartLeavesNothingBehind) {
  startProxy(1000);
  struct Progress {
    const platform::test::LogCapture& logs;
    RTCClient& client;
    size_t requestsBefore;
  };
  auto pumpToLine = [this](const char* line) {
    return [this, line](const Progress& p) {
      return pump.pumpUntil([&] { return p.logs.contains(line); });
    };
  };
  struct Step {
    const char* name;
    std::function<bool(const Progress&)> reach;
  };
  const Step steps[] = {
      // The tunnel is listening; the channel's set-up waits on the main queue.
      {"tunnel listening", [](const Progress& p) { return p.logs.waitFor("kcp event main loop"); }},
      {"channel set up", pumpToLine("janus signal server url")},
      {"socket opening", pumpToLine("signal socket open")},
      {"socket open",
       [this](const Progress&) {
         return pump.pumpUntil([&] {
           const auto states = recorder->states();
           return !states.empty() && states.back() == RTCClientSignalStateConnected;
         });
       }},
      {"logging in",
       [this](const Progress& p) {
         return pump.pumpUntil([&] { return server.allRequests().size() > p.requestsBefore; });
       }},
      {"joined",
       [this](const Progress& p) {
         return pump.pumpUntil([&] { return p.client.isJoinedRoom(); });
       }},
  };
  auto expectNothingLeft = [&] {
    EXPECT_EQ(xkcp_client_run_id(), 0u);
    EXPECT_TRUE(server.waitFor([&] { return server.sessionCount() == 0; }));
    EXPECT_TRUE(server.waitFor([&] { return server.connections().empty(); }));
    EXPECT_TRUE(server.waitFor([&] { return proxy->conversationCount() == 0; }));
    std::promise<void> ran;
    RTCClient::kcpEventQueue()->async([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  };

  int64_t userId = 320;
  {
    SCOPED_TRACE("before the tunnel task runs");
    std::promise<void> gate;
    RTCClient::kcpEventQueue()->async([opened = gate.get_future().share()] { opened.wait(); });
    auto client = connect("127.0.0.1", ++userId, freeLoopbackPort);
    client->releaseClient();
    gate.set_value();
    releaseAndWait(client);
    expectNothingLeft();
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    recorder->clear();
    platform::test::LogCapture logs;
    const size_t requestsBefore = server.allRequests().size();
    auto client = connect("127.0.0.1", ++userId, freeLoopbackPort);
    ASSERT_TRUE(step.reach(Progress{logs, *client, requestsBefore}));
    releaseAndWait(client);
    expectNothingLeft();
  }
}

}  // namespace
