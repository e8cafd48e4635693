// The signalling channel logs in to the local room server through the tunnel and the KCP
// server side in front of the server's WebSocket port.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/signal/signal_test_support.h"
#include "tests/source/kcp_tunnel_fixture.h"
#include "tools/roomserver/room_server.h"

namespace {

using signal_test::FakeSettings;
using signal_test::RecordingDelegate;

constexpr const char* kToken = "kcp-token";
constexpr const char* kApp = "app-kcp";
constexpr const char* kRoom = "room-kcp";

struct Member {
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RtcSignalChannel> channel;
};

TEST(KcpSignal, ChannelLogsInAndJoinsARoomThroughTheTunnel) {
  RtcSignalChannelMS::setWebSocketFactory(nullptr);
  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  roomserver::RoomServerOptions options;
  options.token = kToken;
  options.kcpPort = 0;  // the room server's own KCP side, on a free UDP port
  options.keepRecords = true;
  ASSERT_TRUE(server.start(options));
  ASSERT_NE(server.kcpPort(), 0);

  kcptest::TunnelRun tunnel;
  ASSERT_EQ(tunnel.start("127.0.0.1", server.kcpPort()), 0);

  auto join = [&](int64_t uid, uint16_t port) {
    auto m = std::make_unique<Member>();
    m->channel = RtcSignalChannelBuilder::buildSignalChanelInstance(true);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/janus?appid=" + kApp +
                            "&roomname=" + kRoom + "&uid=" + std::to_string(uid) +
                            "&token=" + kToken + "&enable_multistream=true";
    m->channel->setupWithURL(url, m->delegate, kApp, kToken, kRoom, uid,
                             "user" + std::to_string(uid), m->settings);
    m->channel->setKcpMode(port != server.port());
    m->channel->setupSignaleChannel();
    EXPECT_TRUE(pump.pumpUntil([&] { return m->delegate->count("publisherJoined") == 1; }))
        << "user " << uid;
    return m;
  };

  // One member through the tunnel, one direct: each sees the other.
  auto throughKcp = join(21, tunnel.localPort());
  auto direct = join(22, server.port());
  EXPECT_TRUE(server.waitFor([&] { return server.roomUsers(kRoom).size() == 2; }));

  const auto kcpConnection = server.connectionOfUser(kRoom, 21);
  ASSERT_TRUE(kcpConnection);

  // Leaving and release go through the tunnel too; closing the socket ends the tunnel.
  throughKcp->channel->sendSignalingWithType(109);
  EXPECT_TRUE(server.waitForRequests("leave", 1));
  EXPECT_EQ(server.requestsOfKind("leave").front().connection, *kcpConnection);
  EXPECT_TRUE(server.waitFor([&] { return server.roomUsers(kRoom) == std::vector<int64_t>{22}; }));
  throughKcp->channel->destroySignalingChannel();
  EXPECT_TRUE(server.waitForRequests("destroy", 1));
  // The close handshake reaches the server, which ends the connection; the server's end of
  // stream stays at the KCP side, so the tunnel ends once the socket is dropped.
  auto closedAtServer = [&](uint64_t connection) {
    return pump.pumpUntil([&] {
      const auto open = server.connections();
      return std::find(open.begin(), open.end(), connection) == open.end();
    });
  };
  EXPECT_TRUE(closedAtServer(*kcpConnection));
  throughKcp.reset();
  EXPECT_EQ(tunnel.finish(), 0);
  const auto directConnection = server.connectionOfUser(kRoom, 22);
  ASSERT_TRUE(directConnection);
  direct->channel->destroySignalingChannel();
  EXPECT_TRUE(closedAtServer(*directConnection));
  server.stop();
  pump.pumpPending();
}

}  // namespace
