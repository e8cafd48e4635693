/*
 * Drives PingClient with hand-moved timers and a scripted ICMP socket, so that each send, reply,
 * time-out and retry falls on an exact millisecond. AddAddress makes the client send an echo; a
 * test then moves the clock, builds a reply from the last sent packet and delivers it to the
 * client, which reports through its callback into results_. The checks read those results, the
 * packets the socket recorded and the client's counters. The state in icmp_ is shared with the
 * socket and has to be set before make(), which builds the client.
 */
#include "native/ping_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/core_log_capture.h"
#include "tests/support/scripted_icmp.h"

namespace {

using lastmile_test::Bytes;
using lastmile_test::ManualTimers;
using lastmile_test::ScriptedIcmp;

// Status 0 is an answered echo with its measured round trip. Status 1 is a loss, reported with an
// rtt of 5000.
struct Result {
  std::string target;
  int32_t status;
  int32_t rtt;
  bool operator==(const Result&) const = default;
};

class PingClientTest : public ::testing::Test {
 protected:
  // The client takes ownership of the socket, but the socket works on the shared icmp_ state, so
  // the test can still deliver packets and read what was sent.
  void make(std::optional<uint16_t> kernelIdentifier = std::nullopt,
            IcmpReplyLayout layout = IcmpReplyLayout::kWithIpHeader) {
    icmp_->kernelIdentifier = kernelIdentifier;
    icmp_->layout = layout;
    client_ = std::make_unique<PingClient>(
        timers_, std::make_unique<ScriptedIcmp>(icmp_),
        [this](const std::string& target, int32_t status, int32_t rtt) {
          results_.push_back({target, status, rtt});
        },
        2000);
  }
  size_t sentCount() { return icmp_->sentPackets().size(); }
  Bytes lastSent() { return icmp_->sentPackets().back().packet; }
  // Answers the most recent echo, so at least one must have been sent. The reply has an IP header
  // or not, as the layout given to make() says.
  void reply(uint8_t type = kIcmpEchoReply) {
    icmp_->deliver(lastmile_test::replyTo(lastSent(), withIpHeader(), type));
  }
  bool withIpHeader() const { return icmp_->layout == IcmpReplyLayout::kWithIpHeader; }

  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::shared_ptr<ScriptedIcmp::State> icmp_ = std::make_shared<ScriptedIcmp::State>();
  std::unique_ptr<PingClient> client_;
  std::vector<Result> results_;
};

TEST_F(PingClientTest, FirstEchoLeavesAtOnceWithIdentifierSequenceAndTarget) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  make();
  ASSERT_EQ(client_->AddAddress("127.0.0.1"), PingClient::kDone);
  ASSERT_EQ(sentCount(), 1u);
  const auto sent = icmp_->sentPackets().front();
  EXPECT_EQ(sent.address, lastmile_test::ipv4("127.0.0.1"));
  // The clock moves only through advance(), so now_ms() still gives the time at which the echo
  // left and the rebuilt packet matches byte for byte.
  const EchoRequest expected =
      buildEchoRequest(client_->identifier(), 1, timers_->now_ms(), sent.address);
  EXPECT_EQ(sent.packet, Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(log.contains("[ping] add ping address 127.0.0.1"));
  EXPECT_TRUE(log.contains("[ping] 127.0.0.1:0 16(44) bytes of data"));
}

// The interval runs from the reply, not from the send: the reply at 30 ms puts the second echo at
// 2030 ms. The last step reaches 7029 ms, past the first echo's time-out at 5000 and one
// millisecond before the second's at 7030.
TEST_F(PingClientTest, NextEchoTwoSecondsAfterReply) {
  make();
  client_->AddAddress("127.0.0.1");
  timers_->advance(30);
  reply();
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 0, 30}}));
  timers_->advance(1999);
  EXPECT_EQ(sentCount(), 1u);
  timers_->advance(1);
  ASSERT_EQ(sentCount(), 2u);
  EXPECT_EQ(lastSent()[6], 2) << "the sequence grows after a reply";
  // The answered echo's time-out (5000 ms after it left) never fires.
  timers_->advance(4999);
  EXPECT_EQ(results_.size(), 1u);
}

TEST_F(PingClientTest, UnansweredEchoIsALossAfterFiveSecondsAndRetriedTwoSecondsLater) {
  make();
  client_->AddAddress("127.0.0.1");
  timers_->advance(4999);
  EXPECT_TRUE(results_.empty());
  timers_->advance(1);
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 1, 5000}}));
  timers_->advance(1999);
  EXPECT_EQ(sentCount(), 1u);
  timers_->advance(1);
  EXPECT_EQ(sentCount(), 2u);
}

TEST_F(PingClientTest, OwnRequestSeenOnRawSocketIsNotALoss) {
  make();
  client_->AddAddress("127.0.0.1");
  // Has the right target and identifier but the type of a request, as a raw socket can show for
  // the client's own packet. It is counted and the echo stays open, so the real reply still
  // measures 10 ms.
  icmp_->deliver(lastmile_test::replyTo(lastSent(), true, kIcmpEchoRequest));
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(client_->counters().ownRequests, 1u);
  timers_->advance(10);
  reply();
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 0, 10}}));
}

TEST_F(PingClientTest, OtherIcmpTypeForKnownTargetIsALoss) {
  make();
  client_->AddAddress("127.0.0.1");
  // The loss is reported at once, yet with the full time-out value of 5000 although no time has
  // passed. The next echo follows after the usual 2000 ms.
  reply(3);
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 1, 5000}}));
  timers_->advance(2000);
  EXPECT_EQ(sentCount(), 2u);
}

// Each packet fails a different check, so each counter ends at 1.
TEST_F(PingClientTest, RefusedPacketsAreCountedAndChangeNothing) {
  make();
  client_->AddAddress("127.0.0.1");
  Bytes unknownTarget = lastSent();
  unknownTarget[19] = 9;  // 127.0.0.9
  const EchoRequest foreign = buildEchoRequest(static_cast<uint16_t>(client_->identifier() + 1), 1,
                                               0, lastmile_test::ipv4("127.0.0.1"));
  Bytes corrupt = lastmile_test::replyTo(lastSent(), true);
  // Behind a 20-byte IP header this is byte 10 of the ICMP part, beyond the identifier in bytes 4
  // and 5. The packet thus still looks like ours and fails as corrupt.
  corrupt[30] ^= 0xff;
  icmp_->deliver(Bytes(5, 0x45));
  icmp_->deliver(lastmile_test::replyTo(Bytes(foreign.begin(), foreign.end()), true));
  icmp_->deliver(corrupt);
  icmp_->deliver(lastmile_test::replyTo(unknownTarget, true));
  const auto& counters = client_->counters();
  EXPECT_EQ(counters.packetsReceived, 4u);
  EXPECT_EQ(counters.packetsTooShort, 1u);
  EXPECT_EQ(counters.packetsNotOurs, 1u);
  EXPECT_EQ(counters.packetsCorrupt, 1u);
  EXPECT_EQ(counters.unknownTargets, 1u);
  EXPECT_TRUE(results_.empty());
  timers_->advance(5000);
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 1, 5000}}))
      << "the echo is still outstanding";
}

// The identifier comes from the socket here, and the client must put that one into its packets,
// low byte first: 0xbeef is sent as ef, be.
TEST_F(PingClientTest, DatagramSocketRepliesCarryTheKernelIdentifier) {
  make(0xbeef, IcmpReplyLayout::kIcmpOnly);
  EXPECT_EQ(client_->identifier(), 0xbeef);
  client_->AddAddress("127.0.0.1");
  EXPECT_EQ(lastSent()[4], 0xef);
  EXPECT_EQ(lastSent()[5], 0xbe);
  timers_->advance(7);
  reply();
  EXPECT_EQ(results_, (std::vector<Result>{{"127.0.0.1", 0, 7}}));
}

TEST_F(PingClientTest, SequenceWrapsAndProbingGoesOn) {
  make();
  client_->AddAddress("127.0.0.1");
  // Each round lasts 2000 ms, and from the second round on its first millisecond releases the next
  // echo, which is answered at once. After 256 rounds 256 echoes are answered; the step after the
  // loop sends number 257, whose sequence byte is 257 - 256 = 1.
  for (int round = 0; round < 256; ++round) {
    timers_->advance(1);
    reply();
    timers_->advance(1999);
  }
  timers_->advance(1);
  EXPECT_EQ(lastSent()[6], 1) << "1, 2, ..., 255, 0, 1";
  EXPECT_EQ(results_.size(), 256u);
  EXPECT_EQ(sentCount(), 257u);
}

TEST_F(PingClientTest, AddressChecks) {
  make();
  for (const char* text : {"", "0.0.0.0", "example", "1.2.3"}) {
    EXPECT_EQ(client_->AddAddress(text), PingClient::kNotAnAddress) << text;
  }
  EXPECT_EQ(client_->AddAddress("127.0.0.1"), PingClient::kDone);
  // Adding a known address again succeeds but makes no second target and sends no extra echo.
  EXPECT_EQ(client_->AddAddress("127.0.0.1"), PingClient::kDone);
  EXPECT_EQ(client_->targets().size(), 1u);
  EXPECT_EQ(sentCount(), 1u);
  // An IPv6 text is accepted as a target but never sent to: the echo is ICMP for IPv4.
  EXPECT_EQ(client_->AddAddress("::1"), PingClient::kDone);
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_EQ(client_->counters().sendErrors, 1u);
}

TEST_F(PingClientTest, DuplicateAddWhileWaitingForTheIntervalKeepsProbing) {
  make();
  client_->AddAddress("127.0.0.1");
  timers_->advance(5);
  reply();
  // The repeated add must neither send at once nor disturb the waiting timer: the second echo
  // still leaves 2000 ms after the reply.
  client_->AddAddress("127.0.0.1");
  timers_->advance(2000);
  EXPECT_EQ(sentCount(), 2u);
}

TEST_F(PingClientTest, WithoutSocketNothingIsSent) {
  icmp_->opens = false;
  make();
  EXPECT_EQ(client_->AddAddress("127.0.0.1"), PingClient::kNoSocket);
  EXPECT_EQ(sentCount(), 0u);
}

// The scripted socket records the packet even when the send fails, hence the count of 1. A failed
// send counts as a send error, not as a loss, and starts no time-out or retry.
TEST_F(PingClientTest, FailedSendStopsProbingThatTarget) {
  icmp_->sendResult = -1;
  make();
  client_->AddAddress("127.0.0.1");
  timers_->advance(20000);
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_EQ(client_->counters().sendErrors, 1u);
  EXPECT_TRUE(results_.empty());
}

TEST_F(PingClientTest, ClearedTargetsFireNoTimer) {
  make();
  client_->AddAddress("127.0.0.1");
  client_->ClearAddresses();
  // Goes well past the 5000 ms time-out, so a timer left behind by the cleared target would report
  // a loss or send again.
  timers_->advance(20000);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(sentCount(), 1u);
}

}  // namespace
