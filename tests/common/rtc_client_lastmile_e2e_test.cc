// A session client that joins and publishes starts the lastmile probe when the server reports
// its media path up, and keeps the round trips the probe measures.
#include <set>
#include <vector>

#include "tests/common/client_e2e_fixture.h"
#include "tests/support/scripted_icmp.h"

namespace {

// The probe's gateway comes from a routing table whose default route leads to 127.0.0.2, and
// its echoes go to a scripted transport that the test answers.
class LastmileE2E : public client_test::ClientEndToEnd {
 protected:
  void SetUp() override {
    ClientEndToEnd::SetUp();
    probe_.useRoutes(lastmile_test::defaultRoute("0200007F"), "e2e");
  }

  lastmile_test::ScriptedProbe probe_;
};

TEST_F(LastmileE2E, PublisherKeepsRoundTripsToGatewayAndOwnAddress) {
  auto a = join(1001);
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  ASSERT_TRUE(pump.pumpUntil([&] { return a.recorder->has("step:webrtcup"); }));
  EXPECT_EQ(probe_.destinations(), (std::set<uint32_t>{lastmile_test::ipv4("127.0.0.2"),
                                                       lastmile_test::ipv4("127.0.0.1")}))
      << "the gateway and the address the server saw";
  EXPECT_EQ(a.client->gatewayRtt(), 0);
  EXPECT_EQ(a.client->wanRtt(), 0);
  pump.clock().advance(std::chrono::milliseconds(9));
  ASSERT_TRUE(probe_.answerAll());
  EXPECT_EQ(a.client->gatewayRtt(), 9);
  EXPECT_EQ(a.client->wanRtt(), 9);
  a.client->releaseClient();
  EXPECT_TRUE(probe_.engineGone()) << "the client's release ends the probe";
}

// The probe starts for the publisher's path only, with reports on, and never for a client
// whose release has begun.
TEST_F(LastmileE2E, MediaPathUpStartsTheProbeOnlyForALivePublisherWithReportsOn) {
  struct Case {
    const char* name;
    int64_t kind;
    bool reports;
    bool released;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"publisher", 0, true, false, true},
      {"another path", -1, true, false, false},
      {"reports off", 0, false, false, false},
      {"released", 0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<client_test::Recorder>();
    auto client = RTCClient::initWithDelegate(recorder, "app", "token", false,
                                              std::make_shared<RTCSettingContext>());
    client->setIsEnableStatsReportServer(c.reports);
    if (c.released) client->releaseClient();
    probe_.icmp->sent.clear();
    client->onQRtcUp(c.kind, "127.0.0.1");
    EXPECT_EQ(!probe_.destinations().empty(), c.probed);
    client.reset();
    EXPECT_TRUE(probe_.engineGone()) << "a client that goes takes its probe with it";
  }
}

}  // namespace
