/*
 * Runs two KCP control blocks against each other over a simulated link, so loss, reordering and
 * retransmission are tested without sockets or real waiting. A control block hands its datagrams
 * to an output callback, which queues them in the link; the transfer loop delivers what is due,
 * reads finished messages, updates both blocks and then moves the clock. Time and chance come only
 * from the simulator and its seed, which makes a run repeatable.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "source/ikcp.h"

namespace {

// A deterministic datagram link with a manual clock: seeded loss, delay with jitter (which
// reorders), and duplication, in both directions.
class LinkSimulator {
 public:
  struct Settings {
    double loss = 0;
    double duplicate = 0;
    uint32_t delayMs = 20;
    uint32_t jitterMs = 15;
    uint32_t seed = 1;
  };

  explicit LinkSimulator(Settings settings) : settings_(settings), random_(settings.seed) {}

  void send(int to, const char* data, int len) {
    // Counted once per call, before duplication and loss, so this is what the sender offered, not
    // what arrived.
    sentBytes_ += static_cast<size_t>(len);
    const int copies = chance(settings_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // Drawn for each copy, so a duplicated datagram can lose one copy and still arrive.
      if (chance(settings_.loss)) continue;
      const uint32_t jitter =
          settings_.jitterMs == 0 ? 0 : static_cast<uint32_t>(random_() % settings_.jitterMs);
      // The key sorts by due time, then by send order for equal times. With the defaults, a
      // datagram sent at 1000 with jitter 14 is due at 1034 and is overtaken by one sent at 1005
      // with jitter 0, due at 1025.
      inFlight_.emplace(std::make_pair(now_ + settings_.delayMs + jitter, order_++),
                        Datagram{to, std::string(data, static_cast<size_t>(len))});
    }
  }

  // Hands every datagram due at the current time to `deliver(to, bytes)`.
  template <typename Deliver>
  void deliverDue(Deliver deliver) {
    while (!inFlight_.empty() && inFlight_.begin()->first.first <= now_) {
      // Taken out of the map before the callback runs, since the callback may itself send and so
      // insert into the map.
      Datagram d = std::move(inFlight_.begin()->second);
      inFlight_.erase(inFlight_.begin());
      deliver(d.to, d.bytes);
    }
  }

  void advance(uint32_t ms) { now_ += ms; }
  uint32_t now() const { return now_; }
  size_t sentBytes() const { return sentBytes_; }

 private:
  struct Datagram {
    int to;
    std::string bytes;
  };
  bool chance(double p) {
    // A zero probability draws no random number, so a disabled effect doesn't shift the sequence
    // the others see.
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }

  Settings settings_;
  std::mt19937 random_;
  uint32_t now_ = 1000;
  uint64_t order_ = 0;
  size_t sentBytes_ = 0;
  std::multimap<std::pair<uint32_t, uint64_t>, Datagram> inFlight_;
};

// The user pointer of a control block: where its output goes. It must outlive that block, so
// `transfer` declares endpoints before the blocks.
struct Endpoint {
  LinkSimulator* link;
  int peer;
};

int linkOutput(const char* buf, int len, ikcpcb*, void* user) {
  auto* endpoint = static_cast<Endpoint*>(user);
  endpoint->link->send(endpoint->peer, buf, len);
  return len;
}

struct StreamResult {
  std::string received;
  uint32_t elapsedMs = 0;
};

// Sends `data` from one control block to another in messages of up to 4000 bytes, with the
// tunnel's settings, until it has arrived or `limitMs` of simulated time have passed.
StreamResult transfer(const std::string& data, LinkSimulator::Settings settings, uint32_t limitMs) {
  LinkSimulator link(settings);
  Endpoint toB{&link, 1};
  Endpoint toA{&link, 0};
  // Both ends need the same conversation number, as KCP rejects input carrying another.
  IkcpPtr a(ikcp_create(7, &toB));
  IkcpPtr b(ikcp_create(7, &toA));
  for (ikcpcb* k : {a.get(), b.get()}) {
    k->output = linkOutput;
    ikcp_wndsize(k, 256, 256);
    // No-delay mode, a 20 ms interval, fast resend after 8 skips; the final 0 keeps congestion
    // control on.
    ikcp_nodelay(k, 1, 20, 8, 0);
  }
  StreamResult result;
  size_t offset = 0;
  std::vector<char> buffer(8192);
  const uint32_t start = link.now();
  while (result.received.size() < data.size() && link.now() - start < limitMs) {
    // The queue counts segments and a 4000-byte message takes several, so it can end slightly
    // above 256.
    while (offset < data.size() && a->nsnd_que < 256) {
      const int len = static_cast<int>(std::min<size_t>(4000, data.size() - offset));
      EXPECT_EQ(ikcp_send(a.get(), data.data() + offset, len), 0);
      offset += static_cast<size_t>(len);
    }
    link.deliverDue([&](int to, const std::string& bytes) {
      ikcpcb* target = to == 0 ? a.get() : b.get();
      EXPECT_EQ(ikcp_input(target, bytes.data(), static_cast<long>(bytes.size())), 0);
    });
    // A negative result means no complete message is waiting; the buffer exceeds the largest
    // message sent.
    for (int n; (n = ikcp_recv(b.get(), buffer.data(), static_cast<int>(buffer.size()))) >= 0;) {
      result.received.append(buffer.data(), static_cast<size_t>(n));
    }
    ikcp_update(a.get(), link.now());
    ikcp_update(b.get(), link.now());
    link.advance(5);
  }
  result.elapsedMs = link.now() - start;
  return result;
}

std::string pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

TEST(KcpLink, OneMebibyteArrivesWholeAndInOrderUnderLoss) {
  // 1048576 bytes make 262 messages of 4000 bytes and a last one of 576.
  const std::string data = pattern(1 << 20, 42);
  for (const double loss : {0.0, 0.1, 0.3}) {
    SCOPED_TRACE(loss);
    LinkSimulator::Settings settings;
    settings.loss = loss;
    settings.duplicate = 0.02;
    settings.seed = 1234;
    const StreamResult result = transfer(data, settings, 1'800'000);
    ASSERT_EQ(result.received.size(), data.size()) << result.elapsedMs;
    RecordProperty("elapsed_ms_" + std::to_string(static_cast<int>(loss * 100)),
                   static_cast<int>(result.elapsedMs));
    // Compared as a bool so that a mismatch doesn't print both megabyte strings.
    EXPECT_TRUE(result.received == data);
  }
}

TEST(KcpLink, SameSeedSameRun) {
  const std::string data = pattern(200000, 3);
  LinkSimulator::Settings settings;
  settings.loss = 0.2;
  settings.seed = 99;
  const StreamResult first = transfer(data, settings, 600'000);
  const StreamResult second = transfer(data, settings, 600'000);
  EXPECT_EQ(first.received, data);
  EXPECT_EQ(first.elapsedMs, second.elapsedMs);
}

}  // namespace
