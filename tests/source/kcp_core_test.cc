/*
 * Drives KCP control blocks in memory, with no socket and no real clock: time is whatever a test
 * passes to ikcp_update, in milliseconds. A Block ties a control block to the list that collects
 * its datagrams. Input comes either from another Block through deliver or from segments built by
 * hand with segmentBytes. While congestion control is on, the first update only opens the window
 * and data leaves from the next flush on, so many tests update twice before they look. Results are
 * read from the wire bytes and straight from the fields and queues of ikcpcb, so a change to those
 * internals shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source/ikcp.h"
#include "tests/source/kcp_test_util.h"

namespace {

using kcptest::captureOutput;
using kcptest::parseDatagram;
using kcptest::segmentBytes;

// Four different bytes, so a wrong byte order shows: on the wire this value is 44 33 22 11.
constexpr uint32_t kConv = 0x11223344;

// A control block whose datagrams are collected in `sent`.
struct Block {
  // Declared before kcp because the control block is created with this vector's address and must
  // be destroyed first. Moving a Block would leave the control block pointing at the old vector.
  std::vector<std::string> sent;
  IkcpPtr kcp;
  explicit Block(uint32_t conv = kConv) : kcp(ikcp_create(conv, &sent)) {
    kcp->output = captureOutput;
  }
  ikcpcb* operator->() { return kcp.get(); }
  ikcpcb* get() { return kcp.get(); }
  int input(const std::string& datagram) {
    return ikcp_input(kcp.get(), datagram.data(), static_cast<long>(datagram.size()));
  }
};

// Walks the circular list from its head, which is a sentinel and holds no segment. The cast from
// node to segment works only while the node is the first member of IKCPSEG. Call it before any
// flush, since flushing moves segments from snd_queue to snd_buf.
std::vector<std::pair<uint32_t, uint32_t>> queuedFragments(ikcpcb* kcp) {
  std::vector<std::pair<uint32_t, uint32_t>> out;  // (frg, len)
  for (IQUEUEHEAD* p = kcp->snd_queue.next; p != &kcp->snd_queue; p = p->next) {
    const auto* seg = reinterpret_cast<IKCPSEG*>(p);
    out.emplace_back(seg->frg, seg->len);
  }
  return out;
}

TEST(KcpCore, CreateGivesTheDefaults) {
  Block b;
  EXPECT_EQ(b->conv, kConv);
  EXPECT_EQ(b->mtu, 1200u);
  // The mtu less the 24-byte segment header: 1200 - 24 = 1176.
  EXPECT_EQ(b->mss, 1176u);
  EXPECT_EQ(b->snd_wnd, 32u);
  EXPECT_EQ(b->rcv_wnd, 128u);
  EXPECT_EQ(b->rmt_wnd, 128u);
  EXPECT_EQ(b->rx_rto, 200);
  EXPECT_EQ(b->rx_minrto, 100);
  EXPECT_EQ(b->interval, 100u);
  EXPECT_EQ(b->ts_flush, 100u);
  EXPECT_EQ(b->ssthresh, 2u);
  EXPECT_EQ(b->dead_link, 20u);
  EXPECT_EQ(b->fastlimit, 10);
  EXPECT_EQ(b->fastresend, 0);
  EXPECT_EQ(b->nocwnd, 0);
  EXPECT_EQ(b->stream, 0);
  // Zero lets nothing out, so a message queued before the first update waits until that update's
  // flush has raised the window to 1.
  EXPECT_EQ(b->cwnd, 0u);
}

// A 5-byte message is 29 bytes on the wire; its acknowledgement 24.
TEST(KcpCore, GoldenBytesOfAMessageAndItsAcknowledgement) {
  Block a;
  Block b;
  ASSERT_EQ(ikcp_send(a.get(), "hello", 5), 0);
  ikcp_update(a.get(), 1000);  // the first flush opens the congestion window
  EXPECT_TRUE(a.sent.empty());
  ikcp_update(a.get(), 1100);
  ASSERT_EQ(a.sent.size(), 1u);
  // Fields are little-endian: ts 1100 is 0x044c, sent as 4c 04 00 00. Pieces that contain zero
  // bytes are built with an explicit length, because a string made from a plain literal would end
  // at the first zero.
  const std::string push = std::string("\x44\x33\x22\x11", 4) +  // conv
                           "\x51" + std::string("\x00", 1) +     // cmd 81, frg 0
                           std::string("\x80\x00", 2) +          // wnd 128
                           std::string("\x4c\x04\x00\x00", 4) +  // ts 1100
                           std::string(4, '\0') +                // sn 0
                           std::string(4, '\0') +                // una 0
                           std::string("\x05\x00\x00\x00", 4) + "hello";
  ASSERT_EQ(a.sent[0].size(), 29u);
  EXPECT_EQ(a.sent[0], push);

  ASSERT_EQ(b.input(a.sent[0]), 0);
  // The receiver's clock is unrelated to the sender's. The acknowledgement must carry back 1100
  // and not 5000, so that the sender can measure the round trip on its own clock.
  ikcp_update(b.get(), 5000);
  ASSERT_EQ(b.sent.size(), 1u);
  const std::string ack = std::string("\x44\x33\x22\x11", 4) + "\x52" + std::string("\x00", 1) +
                          std::string("\x7f\x00", 2) +          // wnd 127: the message waits
                          std::string("\x4c\x04\x00\x00", 4) +  // ts echoed
                          std::string(4, '\0') +                // sn 0
                          std::string("\x01\x00\x00\x00", 4) +  // una 1
                          std::string(4, '\0');                 // len 0
  ASSERT_EQ(b.sent[0].size(), 24u);
  EXPECT_EQ(b.sent[0], ack);

  char out[16];
  EXPECT_EQ(ikcp_recv(b.get(), out, sizeof(out)), 5);
  EXPECT_EQ(std::string(out, 5), "hello");
  EXPECT_EQ(ikcp_getconv(a.sent[0].data()), kConv);
}

// No update is made, so the fragments stay in snd_queue where they can be inspected. frg counts
// down to 0, telling the receiver how many fragments still follow: 1177 bytes become frg 1 with
// 1176 bytes and frg 0 with 1 byte. An empty message still takes one fragment. One byte more than
// 127 * 1176 = 149352 would need a 128th fragment and is refused with nothing queued.
TEST(KcpCore, MessagesAreCutIntoFragmentsUpTo127) {
  struct Case {
    int length;
    int result;
    std::vector<std::pair<uint32_t, uint32_t>> fragments;
  };
  const std::vector<Case> cases = {
      {0, 0, {{0, 0}}},
      {5, 0, {{0, 5}}},
      {1176, 0, {{0, 1176}}},
      {1177, 0, {{1, 1176}, {0, 1}}},
      {1200, 0, {{1, 1176}, {0, 24}}},
      {-1, -1, {}},
      {127 * 1176 + 1, -2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Block b;
    // At least one element, so that data() is a usable pointer for the empty and the negative
    // length too.
    const std::vector<char> data(c.length > 0 ? c.length : 1, 'x');
    EXPECT_EQ(ikcp_send(b.get(), data.data(), c.length), c.result);
    EXPECT_EQ(queuedFragments(b.get()), c.fragments);
    EXPECT_EQ(b->nsnd_que, c.fragments.size());
  }
  Block largest;
  const std::vector<char> data(127 * 1176, 'y');
  ASSERT_EQ(ikcp_send(largest.get(), data.data(), static_cast<int>(data.size())), 0);
  const auto fragments = queuedFragments(largest.get());
  ASSERT_EQ(fragments.size(), 127u);
  EXPECT_EQ(fragments.front().first, 126u);
  EXPECT_EQ(fragments.back().first, 0u);
}

// Moves every datagram of `from` into `to`.
void deliver(Block& from, Block& to) {
  // A failed ASSERT leaves only this helper, not the calling test, and then the datagrams stay in
  // the list.
  for (const auto& d : from.sent) ASSERT_EQ(to.input(d), 0);
  from.sent.clear();
}

TEST(KcpCore, ReceiveRefusesSmallBuffersAndPeeksWithoutRemoving) {
  Block a;
  Block b;
  std::string message(3000, '\0');
  // The pattern repeats every 256 bytes, which does not divide the fragment size. The fragments of
  // 1176, 1176 and 648 bytes start with the values 0, 40 and 80, so swapped or repeated fragments
  // would not compare equal.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  ASSERT_EQ(ikcp_send(a.get(), message.data(), static_cast<int>(message.size())), 0);
  std::vector<char> out(4000);
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), 4000), -1);
  ikcp_update(a.get(), 0);
  ikcp_update(a.get(), 100);  // cwnd 1: one fragment
  deliver(a, b);
  EXPECT_EQ(ikcp_peeksize(b.get()), -1);
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), 4000), -2);  // incomplete message stays
  // The acknowledgement has to get back to the sender: with a congestion window of 1, the second
  // fragment cannot leave while the first is in flight.
  ikcp_update(b.get(), 100);
  deliver(b, a);
  // Each turn is one exchange in both directions, and acknowledgements widen the window. The loop
  // ends once all three fragments are queued for reading, or after time 600, where the next
  // assertion fails.
  for (uint32_t t = 200; t <= 600 && b->nrcv_que < 3; t += 100) {
    ikcp_update(a.get(), t);
    deliver(a, b);
    ikcp_update(b.get(), t);
    deliver(b, a);
  }
  ASSERT_EQ(ikcp_peeksize(b.get()), 3000);
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), 2999), -3);
  // A negative length asks for a peek: its absolute value is the buffer size, and the message
  // stays queued for the real read below.
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), -3000), 3000);  // peek
  EXPECT_EQ(std::string(out.data(), 3000), message);
  EXPECT_EQ(ikcp_peeksize(b.get()), 3000);
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), 3000), 3000);
  EXPECT_EQ(std::string(out.data(), 3000), message);
  EXPECT_EQ(ikcp_recv(b.get(), out.data(), 3000), -1);
}

// Malformed input is refused with its code and leaves the block exactly as it was.
TEST(KcpCore, MalformedInputIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    std::string datagram;
    int result;
  };
  const std::string payload = "abcd";
  // Every well-formed field here is chosen to leave a trace if applied: una 1 would release
  // segment 0, and window 5 would replace the default 128. The length cases claim 5 bytes where 4
  // follow, and a value that is negative as a signed 32-bit number.
  const std::vector<Case> cases = {
      {"empty", "", -1},
      {"23 bytes", segmentBytes(kConv, 81, 0, 5, 1, 0, 1, payload).substr(0, 23), -1},
      {"another conversation", segmentBytes(kConv + 1, 81, 0, 5, 1, 0, 1, payload), -1},
      {"command 85", segmentBytes(kConv, 85, 0, 5, 1, 0, 1, payload), -3},
      {"command 80", segmentBytes(kConv, 80, 0, 5, 1, 0, 1, payload), -3},
      {"length beyond the datagram", segmentBytes(kConv, 81, 0, 5, 1, 0, 1, payload, 5), -2},
      {"negative length", segmentBytes(kConv, 81, 0, 5, 1, 0, 1, payload, 0x80000000u), -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    // One segment in flight, so that a wrongly applied una or window would show.
    ASSERT_EQ(ikcp_send(b.get(), "x", 1), 0);
    ikcp_update(b.get(), 0);
    ikcp_update(b.get(), 100);
    ASSERT_EQ(b->nsnd_buf, 1u);
    // The raw copy covers the counters, windows and list heads stored in the block itself.
    // Segments are reached through pointers, so changes inside them would not show in the
    // comparison.
    ikcpcb before;
    std::memcpy(&before, b.get(), sizeof(before));
    EXPECT_EQ(ikcp_input(b.get(), c.datagram.empty() ? nullptr : c.datagram.data(),
                         static_cast<long>(c.datagram.size())),
              c.result);
    EXPECT_EQ(std::memcmp(&before, b.get(), sizeof(before)), 0);
  }
}

// Input is handled segment by segment and is not rolled back. The first segment is delivered and
// acknowledged although the call returns the error of the second, so an error code does not mean
// that the whole datagram was ignored.
TEST(KcpCore, SegmentsBeforeAFaultyOneTakeEffect) {
  Block b;
  const std::string datagram =
      segmentBytes(kConv, 81, 0, 64, 1, 0, 0, "ok") + segmentBytes(kConv, 99, 0, 64, 1, 1, 0, "");
  EXPECT_EQ(b.input(datagram), -3);
  EXPECT_EQ(b->nrcv_que, 1u);
  EXPECT_EQ(b->ackcount, 1u);
  EXPECT_EQ(b->rmt_wnd, 64u);
}

TEST(KcpCore, ReceiveWindowBoundsWhatIsAcknowledgedAndStored) {
  Block b;
  // With rcv_nxt 0 and a window of 128, the accepted numbers are 0 to 127. Number 128 is dropped
  // without an acknowledgement, so the sender will have to send it again.
  EXPECT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 7, 128, 0, "far")), 0);
  EXPECT_EQ(b->ackcount, 0u);
  EXPECT_EQ(b->nrcv_buf, 0u);
  EXPECT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 7, 127, 0, "edge")), 0);
  EXPECT_EQ(b->ackcount, 1u);
  // Number 127 stays in rcv_buf because the numbers before it are missing; only segments in
  // unbroken order move on to rcv_que.
  EXPECT_EQ(b->nrcv_buf, 1u);
  // The same segment twice: acknowledged twice, stored once.
  EXPECT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 7, 0, 0, "dup")), 0);
  // The repeat is acknowledged again because the first acknowledgement may have been lost;
  // otherwise the sender would keep resending.
  EXPECT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 7, 0, 0, "dup")), 0);
  EXPECT_EQ(b->ackcount, 3u);
  EXPECT_EQ(b->nrcv_que, 1u);
  EXPECT_EQ(b->rcv_nxt, 1u);
  // Growing the acknowledgement list keeps the pairs.
  for (uint32_t sn = 1; sn <= 40; ++sn) {
    ASSERT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 1000 + sn, sn, 0, "z")), 0);
  }
  // Three earlier acknowledgements plus forty. The list holds pairs of sn and ts, so entry 3, the
  // first from the loop, sits at index 6 with sn 1 and ts 1001. Capacity grows in powers of two,
  // and 43 entries need 64.
  EXPECT_EQ(b->ackcount, 43u);
  EXPECT_EQ(b->ackblock, 64u);
  EXPECT_EQ(b->acklist[3 * 2], 1u);
  EXPECT_EQ(b->acklist[3 * 2 + 1], 1001u);
  EXPECT_EQ(b->acklist[42 * 2], 40u);
}

TEST(KcpCore, ClockJumpsOfTenSecondsResynchroniseAndFlush) {
  for (const int64_t jump : {10000, -10001, 250000}) {
    SCOPED_TRACE(jump);
    Block b;
    ikcp_update(b.get(), 50000);
    ASSERT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 1, 0, 0, "p")), 0);
    b.sent.clear();
    const uint32_t t = static_cast<uint32_t>(50000 + jump);
    ikcp_update(b.get(), t);
    EXPECT_EQ(b.sent.size(), 1u);  // the pending acknowledgement
    EXPECT_EQ(b->ts_flush, t + b->interval);
  }
  // A smaller step back waits for the next flush time.
  Block b;
  ikcp_update(b.get(), 50000);
  ASSERT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 1, 0, 0, "p")), 0);
  b.sent.clear();
  // The next flush is due at 50100, so this clock is 5100 ms short of it. That is within the
  // ten-second limit, and the acknowledgement stays pending.
  ikcp_update(b.get(), 45000);
  EXPECT_TRUE(b.sent.empty());
}

TEST(KcpCore, NoDelayAndWindowSettings) {
  Block b;
  EXPECT_EQ(ikcp_nodelay(b.get(), 1, 20, 8, 0), 0);
  EXPECT_EQ(b->nodelay, 1u);
  EXPECT_EQ(b->rx_minrto, 30);
  EXPECT_EQ(b->interval, 20u);
  EXPECT_EQ(b->fastresend, 8);
  // Negative arguments leave a setting as it was, here nodelay and fastresend. The interval is
  // held between 10 and 5000, so 5 becomes 10.
  ikcp_nodelay(b.get(), -1, 5, -1, 1);
  EXPECT_EQ(b->nodelay, 1u);
  EXPECT_EQ(b->interval, 10u);
  EXPECT_EQ(b->nocwnd, 1);
  EXPECT_EQ(b->fastresend, 8);
  ikcp_nodelay(b.get(), 0, 99999, -1, -1);
  EXPECT_EQ(b->rx_minrto, 100);
  EXPECT_EQ(b->interval, 5000u);

  EXPECT_EQ(ikcp_wndsize(b.get(), 2048, 2048), 0);
  EXPECT_EQ(b->snd_wnd, 2048u);
  EXPECT_EQ(b->rcv_wnd, 2048u);
  // Zero leaves the send window alone. A receive window below 128 is raised to 128, which leaves
  // room for the largest message of 127 fragments; a smaller window could never hold all of it.
  ikcp_wndsize(b.get(), 0, 64);
  EXPECT_EQ(b->snd_wnd, 2048u);
  EXPECT_EQ(b->rcv_wnd, 128u);
}

TEST(KcpCore, RoundTripTimeoutStaysWithinItsBounds) {
  struct Case {
    int nodelay;
    uint32_t rtt;
    int32_t rto;
  };
  // A round trip of 0 gives an estimate near the 20 ms interval, which is raised to the minimum:
  // 30 with nodelay, 100 without. A round trip of 100000 is cut to 60000.
  for (const Case c : {Case{1, 0, 30}, Case{0, 0, 100}, Case{1, 100000, 60000}}) {
    SCOPED_TRACE(c.rtt);
    Block b;
    ikcp_nodelay(b.get(), c.nodelay, 20, -1, -1);
    ikcp_update(b.get(), 200000);
    for (int i = 0; i < 3; ++i) {
      // Nothing is in flight, so number 9 matches no segment and the acknowledgement serves only
      // as a round-trip sample.
      ASSERT_EQ(b.input(segmentBytes(kConv, 82, 0, 128, 200000 - c.rtt, 9, 0)), 0);
    }
    EXPECT_EQ(b->rx_rto, c.rto);
  }
}

// An acknowledgement may echo any time stamp: one from almost 2^31 ms ago must neither overflow
// the estimate nor keep the timeout at its ceiling once real samples come in.
TEST(KcpCore, AnAcknowledgementOfAnAncientTimeStampKeepsTheEstimateBounded) {
  Block b;
  ikcp_nodelay(b.get(), 1, 20, -1, -1);
  const uint32_t now = 0x80000000u;
  ikcp_update(b.get(), now);
  // This is time stamp 1, which makes the age 2^31 - 1, the largest difference that is still
  // positive in signed 32-bit arithmetic.
  const uint32_t ancient = now - 0x7fffffffu;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(b.input(segmentBytes(kConv, IKCP_CMD_ACK, 0, 128, ancient, 9, 0)), 0);
    EXPECT_EQ(b->rx_rto, 60000);
    EXPECT_GE(b->rx_srtt, 1);
    EXPECT_LE(b->rx_srtt, 60000);
    EXPECT_GE(b->rx_rttval, 0);
    EXPECT_LE(b->rx_rttval, 60000);
  }
  // A new sample counts for one eighth of the smoothed value, so sixty samples of 10 ms shrink an
  // estimate of 60000 to a few tens.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(b.input(segmentBytes(kConv, IKCP_CMD_ACK, 0, 128, now - 10, 9, 0)), 0);
  }
  EXPECT_LT(b->rx_rto, 1000);
}

// A sent segment of `kcp` by sequence number.
IKCPSEG* sentSegment(ikcpcb* kcp, uint32_t sn) {
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    auto* seg = reinterpret_cast<IKCPSEG*>(p);
    if (seg->sn == sn) return seg;
  }
  // An acknowledged segment has left snd_buf, so callers that use the result directly must know
  // that it is still in flight.
  return nullptr;
}

// Parses each datagram fully, since one datagram can carry several segments.
bool carriesPush(const std::vector<std::string>& datagrams, uint32_t sn) {
  for (const auto& d : datagrams) {
    for (const auto& h : parseDatagram(d)) {
      if (h.cmd == 81 && h.sn == sn) return true;
    }
  }
  return false;
}

TEST(KcpCore, FastResendAfterEightSkipsWhileSentAtMostTenTimes) {
  for (const uint32_t xmitBefore : {1u, 10u, 11u}) {
    SCOPED_TRACE(xmitBefore);
    Block a;
    // Congestion control is off, so all ten messages go out in the first flush.
    ikcp_nodelay(a.get(), 1, 20, 8, 1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ikcp_send(a.get(), "m", 1), 0);
    ikcp_update(a.get(), 1000);
    ASSERT_EQ(a->nsnd_buf, 10u);
    // Sets the transmission count by hand to reach the limit without real resends: counts 1 and 10
    // still allow a fast resend, 11 does not.
    sentSegment(a.get(), 0)->xmit = xmitBefore;
    uint32_t t = 1000;
    // Acknowledgements of 1..8, each in its own datagram, skip segment 0.
    for (uint32_t sn = 1; sn <= 8; ++sn) {
      // The skip count rises once per input call, however many acknowledgements a datagram holds.
      // Eight in one datagram would count as a single skip.
      ASSERT_EQ(a.input(segmentBytes(kConv, 82, 0, 128, t, sn, 0)), 0);
    }
    EXPECT_EQ(sentSegment(a.get(), 0)->fastack, 8u);
    a.sent.clear();
    t += 20;  // far from the 200 ms timeout
    ikcp_update(a.get(), t);
    EXPECT_EQ(carriesPush(a.sent, 0), xmitBefore <= 10);
  }
}

TEST(KcpCore, WindowProbesBackOffUpToTwoMinutes) {
  Block a;
  ikcp_nodelay(a.get(), 0, 10, 0, 0);
  uint32_t t = 0;
  ikcp_update(a.get(), t);
  ASSERT_EQ(a.input(segmentBytes(kConv, 84, 0, 0, 0, 0, 0)), 0);  // peer's window: 0
  ASSERT_EQ(a->rmt_wnd, 0u);
  std::vector<uint32_t> probes;
  const uint32_t start = t;
  // Ten probes need about 585 seconds, the sum of the expected gaps, so 600 seconds is just
  // enough.
  for (; t < start + 600000; t += 1) {
    ikcp_update(a.get(), t);
    for (const auto& d : a.sent) {
      for (const auto& h : parseDatagram(d)) {
        if (h.cmd == 83) probes.push_back(t);
      }
    }
    a.sent.clear();
  }
  // Each wait is one and a half times the last, rounded down, until it reaches 120000: 7000,
  // 10500, 15750 and so on. Probes leave only on a flush, every 10 ms, so a gap may be up to 10 ms
  // longer.
  const std::vector<uint32_t> expected = {7000,  10500, 15750,  23625,  35437,
                                          53155, 79732, 119598, 120000, 120000};
  ASSERT_GE(probes.size(), expected.size());
  uint32_t previous = start;
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint32_t gap = probes[i] - previous;
    EXPECT_GE(gap, expected[i]) << i;
    EXPECT_LE(gap, expected[i] + 10) << i;
    previous = probes[i];
  }
}

TEST(KcpCore, DeadLinkAfterTwentyTransmissions) {
  Block a;
  ikcp_nodelay(a.get(), 1, 10, 0, 0);
  ASSERT_EQ(ikcp_send(a.get(), "lost", 4), 0);
  uint32_t t = 0;
  // Nothing answers, so each timeout sends the segment again. Stopping as soon as state changes
  // keeps the count at exactly 20; the turn limit ends the loop if the state never changes.
  for (int i = 0; i < 200000 && a->state == 0; ++i, t += 10) ikcp_update(a.get(), t);
  EXPECT_EQ(a->state, 0xffffffffu);
  EXPECT_EQ(sentSegment(a.get(), 0)->xmit, 20u);
}

TEST(KcpCore, LogLinesGoToTheLogCallbackForTheKindsInTheMask) {
  std::vector<std::string> lines;
  Block b;
  b->user = &b.sent;
  // A lambda can become a plain function pointer only if it captures nothing, so it reaches the
  // list through a static pointer. The list is declared before the block and outlives it.
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  b->writelog = [](const char* text, ikcpcb*, void*) { sink->emplace_back(text); };
  b->logmask = IKCP_LOG_INPUT | IKCP_LOG_IN_DATA;
  ASSERT_EQ(b.input(segmentBytes(kConv, 81, 0, 128, 9, 0, 0, "abc")), 0);
  // The 27 bytes are the 24-byte header plus "abc".
  EXPECT_EQ(lines, (std::vector<std::string>{"[RI] 27 bytes", "input psh: sn=0 ts=9"}));
}

}  // namespace

namespace {

// Segments in flight are bounded by the send window, the peer's window and, unless turned
// off, the congestion window.
TEST(KcpCore, SegmentsInFlightStayWithinTheWindows) {
  struct Case {
    const char* name;
    int sndwnd;
    int remoteWindow;  // announced by the peer; -1 keeps the default 128
    int nocwnd;
    uint32_t inFlight;
  };
  const std::vector<Case> cases = {
      {"send window", 4, -1, 1, 4},
      {"peer's window", 32, 3, 1, 3},
      {"congestion window after the first flush", 32, -1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    // The -1 leaves the receive window unchanged.
    ikcp_wndsize(b.get(), c.sndwnd, -1);
    ikcp_nodelay(b.get(), 1, 10, 0, c.nocwnd);
    ikcp_update(b.get(), 0);
    if (c.remoteWindow >= 0) {
      ASSERT_EQ(b.input(segmentBytes(kConv, IKCP_CMD_WINS, 0, static_cast<uint16_t>(c.remoteWindow),
                                     0, 0, 0)),
                0);
    }
    for (int i = 0; i < 50; ++i) ASSERT_EQ(ikcp_send(b.get(), "s", 1), 0);
    ikcp_update(b.get(), 10);
    // No acknowledgement arrives between the flushes, so the second one must not let out more than
    // the first: the congestion window stays at 1 and the other limits are already used up.
    ikcp_update(b.get(), 20);
    EXPECT_EQ(b->nsnd_buf, c.inFlight);
    EXPECT_EQ(b->nsnd_que, 50 - c.inFlight);
  }
}

}  // namespace
