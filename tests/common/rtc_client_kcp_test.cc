// Session clients in tunnel mode against the local room server behind the KCP server side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtc_client.h"
#include "platform/dispatch/main_queue_pump.h"
#include "source/kcp_proxy_server.h"
#include "source/xkcp_client.h"
#include "tests/platform/foundation/log_capture.h"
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

class ClientKcp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server.start(roomserver::RoomServerOptions{});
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
    options.idleTimeoutMs = idleTimeoutMs;
    proxy = platform::KcpProxyServer::start(options);
    ASSERT_TRUE(proxy);
  }
  void TearDown() override {
    proxy.reset();
    server.stop();
  }

  // A client in tunnel mode whose direct server is the room server itself, so that a fallback
  // still reaches the room.
  std::shared_ptr<RTCClient> connect(const std::string& kcpDomain, int64_t userId) {
    auto client = RTCClient::initWithDelegate(recorder, "app", roomserver::kDevelopmentToken, false,
                                              std::make_shared<RTCSettingContext>());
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
  auto client = connect("127.0.0.1", 301);
  ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }, std::chrono::seconds(10)));
  EXPECT_EQ(recorder->states(), (std::vector<int64_t>{100, 101}));
  EXPECT_EQ(server.roomUsers("room-kcp"), std::vector<int64_t>{301});
  EXPECT_EQ(proxy->acceptedCount(), 1u);

  // The leave and the destroy travel through the tunnel; closing the socket ends it.
  releaseAndWait(client);
  EXPECT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("destroy").size() == 1; }));
  EXPECT_EQ(server.requestsOfKind("leave").size(), 1u);
}

// Holds every local port the tunnel may pick, as another process would. The address is
// reusable, as the tunnel's listener is, so that a port whose last connection is still in
// TIME_WAIT is held too; a port that another listener holds is taken once it is given up.
struct HeldPorts {
  static constexpr int kFirst = 10201;
  static constexpr int kLast = 10299;

  HeldPorts() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int port = kFirst; port <= kLast; ++port) {
      int fd = -1;
      while ((fd = listenOn(port)) < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
      }
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~HeldPorts() {
    for (int fd : fds) ::close(fd);
  }
  bool all() const { return fds.size() == static_cast<size_t>(kLast - kFirst + 1); }

  static int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 4) == 0) {
      return fd;
    }
    ::close(fd);
    return -1;
  }
  std::vector<int> fds;
};

TEST_F(ClientKcp, FallsBackToTheDirectConnection) {
  struct Case {
    const char* name;
    const char* kcpDomain;
    bool holdPorts;
  };
  const Case cases[] = {
      {"unresolvable KCP server", "no-such-host.invalid", false},
      {"local port held elsewhere", "127.0.0.1", true},
  };
  int64_t userId = 310;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HeldPorts> held;
    if (c.holdPorts) {
      held = std::make_unique<HeldPorts>();
      ASSERT_TRUE(held->all());
    }
    recorder->clear();
    auto client = connect(c.kcpDomain, ++userId);
    ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }, std::chrono::seconds(10)));
    EXPECT_EQ(recorder->states(), (std::vector<int64_t>{100, 101}));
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
    const platform::testing::LogCapture& logs;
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
           return !states.empty() && states.back() == 101;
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
    auto client = connect("127.0.0.1", ++userId);
    client->releaseClient();
    gate.set_value();
    releaseAndWait(client);
    expectNothingLeft();
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    recorder->clear();
    platform::testing::LogCapture logs;
    const size_t requestsBefore = server.allRequests().size();
    auto client = connect("127.0.0.1", ++userId);
    ASSERT_TRUE(step.reach(Progress{logs, *client, requestsBefore}));
    releaseAndWait(client);
    expectNothingLeft();
  }
}

}  // namespace
