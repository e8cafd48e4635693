// Session clients in tunnel mode against the local room server behind the KCP server side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/rtc_client.h"
#include "platform/dispatch/main_queue_pump.h"
#include "source/kcp_proxy_server.h"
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
    platform::KcpProxyServer::Options options;
    options.targetPort = port_;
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

// Holds every local port the tunnel may pick, as another process would.
struct HeldPorts {
  HeldPorts() {
    for (int port = 10201; port <= 10299; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) continue;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd, 4) == 0) {
        fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  ~HeldPorts() {
    for (int fd : fds) ::close(fd);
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
    if (c.holdPorts) held = std::make_unique<HeldPorts>();
    recorder->clear();
    auto client = connect(c.kcpDomain, ++userId);
    ASSERT_TRUE(pump.pumpUntil([&] { return client->isJoinedRoom(); }, std::chrono::seconds(10)));
    EXPECT_EQ(recorder->states(), (std::vector<int64_t>{100, 101}));
    EXPECT_TRUE(recorder->errors().empty());
    EXPECT_EQ(proxy->acceptedCount(), 0u);
    releaseAndWait(client);
  }
}

}  // namespace
