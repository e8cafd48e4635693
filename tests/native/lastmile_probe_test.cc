/*
 * Tests of the last-mile probe, which sends echoes to the default gateway and to a given address
 * and reports round trips to its owner. Most run the process-wide probe on a scripted transport: a
 * test sets the routes, starts the probe, moves a manual clock, answers the echoes and waits for
 * the results to arrive. Since that probe is shared by the whole process, its start and release
 * order matters, and several tests are about just that. The last ones use real ICMP sockets and
 * skip themselves where the system does not allow the case.
 */
#include "native/lastmile_probe.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "native/event_engine.h"
#include "native/icmp_socket.h"
#include "native/ping_client.h"
#include "platform/dispatch/clock.h"
#include "tests/support/core_log_capture.h"
#include "tests/support/scripted_icmp.h"
#include "tests/support/wait.h"

namespace {

using lastmile_test::Bytes;
using lastmile_test::ScriptedIcmp;
using platform::test::waitUntil;

using lastmile_test::defaultRoute;

// Collects what the probe reports. Results arrive on the probe's thread while the test reads them,
// so both sides take the mutex, and tests poll through copy().
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<int32_t, int32_t>> results;  // (target, rtt)
  std::function<void()> onResult;

  std::vector<std::pair<int32_t, int32_t>> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
  // Static, because the probe takes a plain function and hands back the owner pointer it was
  // started with.
  static void callback(void* owner, PingResult result) {
    auto* self = static_cast<Recorded*>(owner);
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->results.emplace_back(result.target, result.rtt);
      // The hook is copied under the lock but called after it is freed, so it may call copy() or
      // release the probe without blocking on this mutex.
      then = self->onResult;
    }
    if (then) then();
  }
};

// The process-wide probe on a scripted transport, with a manual clock for its round trips.
class LastmileProbeTest : public ::testing::Test {
 protected:
  LastmileProbeTest() { platform::Clock::install(clock_); }
  // Runs before the members are destroyed, so the manual clock is out of use by the time the
  // fixture lets go of it.
  ~LastmileProbeTest() override { platform::Clock::installSystemClock(); }

  void useRoutes(const std::string& routes) {
    probe_.useRoutes(routes, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::set<uint32_t> destinations() { return probe_.destinations(); }
  // Answers every echo sent so far, `ms` after it left.
  void answerAll(int64_t ms) {
    // The clock moves before the replies are delivered, so an echo sent at time 0 and answered
    // after advance(12) measures 12 ms. Calls add up: a later call measures from the same sending
    // time.
    clock_->advance(std::chrono::milliseconds(ms));
    // A fatal failure leaves only this helper; the calling test goes on.
    ASSERT_TRUE(probe_.answerAll());
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  lastmile_test::ScriptedProbe probe_;
  // Refers to a member of probe_, so it must stay declared after it.
  std::shared_ptr<ScriptedIcmp::State>& icmp_ = probe_.icmp;
  Recorded recorded_;
};

TEST_F(LastmileProbeTest, ReportsGatewayAndAddressRoundTrips) {
  platform::test::CoreLogCapture log(kCoreLogInfo);
  useRoutes(defaultRoute("0200007F") + defaultRoute("0300007F"));
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  EXPECT_TRUE(log.contains("[eventclient] gateway:127.0.0.2"));
  EXPECT_TRUE(log.contains("[eventclient] gateway:127.0.0.3"));
  EXPECT_EQ(destinations(), (std::set<uint32_t>{lastmile_test::ipv4("127.0.0.3"),
                                                lastmile_test::ipv4("127.0.0.1")}))
      << "the last default route's gateway is probed";
  answerAll(12);
  ASSERT_TRUE(waitUntil([&] { return recorded_.copy().size() == 2; }));
  const auto results = recorded_.copy();
  // Target 0 is the gateway and 1 the given address. They are compared as a set because the order
  // of the two reports is not fixed.
  EXPECT_EQ(std::set(results.begin(), results.end()),
            (std::set<std::pair<int32_t, int32_t>>{{0, 12}, {1, 12}}));
}

// A missing or IPv6 address leaves only the gateway to probe. When gateway and address are the
// same, one echo is sent and its result is reported as the gateway, target 0.
TEST_F(LastmileProbeTest, TargetsFollowTheGatewayAndTheGivenAddress) {
  struct Case {
    const char* name;
    std::string routes;
    const char* address;
    std::set<uint32_t> probed;
    int32_t reportedTarget;
  };
  const std::vector<Case> cases = {
      {"no default route", "", "127.0.0.1", {lastmile_test::ipv4("127.0.0.1")}, 1},
      {"no address", defaultRoute("0200007F"), nullptr, {lastmile_test::ipv4("127.0.0.2")}, 0},
      {"IPv6 address", defaultRoute("0200007F"), "::1", {lastmile_test::ipv4("127.0.0.2")}, 0},
      {"gateway is the address",
       defaultRoute("0100007F"),
       "127.0.0.1",
       {lastmile_test::ipv4("127.0.0.1")},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so packets and results of the previous case must go before the
    // next start.
    icmp_->sent.clear();
    recorded_.results.clear();
    useRoutes(c.routes);
    LastmileProbeStart(&recorded_, c.address, &Recorded::callback);
    EXPECT_EQ(destinations(), c.probed);
    answerAll(3);
    ASSERT_TRUE(waitUntil([&] { return recorded_.copy().size() == c.probed.size(); }));
    for (const auto& [target, rtt] : recorded_.copy()) EXPECT_EQ(target, c.reportedTarget);
    // A start is ignored while a probe runs, so without this release the next case would still use
    // the old targets.
    LastmileProbeRelease();
  }
}

TEST_F(LastmileProbeTest, OnlyRepliesAboveZeroReachTheOwner) {
  useRoutes(defaultRoute("0200007F"));
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  // Both targets are answered with a round trip of 0, which must not be reported.
  answerAll(0);
  // A later reply of the same round shows the zero ones were handled and dropped.
  answerAll(4);
  ASSERT_TRUE(waitUntil([&] { return recorded_.copy().size() == 2; }));
  for (const auto& [target, rtt] : recorded_.copy()) EXPECT_EQ(rtt, 4);
}

TEST(LastmileEventClient, PassesOnlyRepliesOfKnownTargets) {
  Recorded recorded;
  // The route file does not exist, so there is no gateway target, and the scripted transport keeps
  // packets off the network.
  LastmileProbeSetup setup{"/nonexistent", [](std::shared_ptr<EventEngine>) {
                             auto state = std::make_shared<ScriptedIcmp::State>();
                             return std::make_unique<ScriptedIcmp>(state);
                           }};
  EventClient client(setup);
  client.start(&recorded, "127.0.0.1", &Recorded::callback);
  client.OnPingResult("127.0.0.1", 1, 5000);  // a loss
  client.OnPingResult("127.0.0.1", 0, 0);
  client.OnPingResult("127.0.0.1", 0, -3);
  // A good reply, but from an address that was not given as a target.
  client.OnPingResult("127.0.0.9", 0, 8);
  EXPECT_TRUE(recorded.copy().empty());
  client.OnPingResult("127.0.0.1", 0, 8);
  // No wait is needed: the owner has been called by the time OnPingResult returns.
  EXPECT_EQ(recorded.copy(), (std::vector<std::pair<int32_t, int32_t>>{{1, 8}}));
}

TEST_F(LastmileProbeTest, StartsOnceAndStartsAfreshAfterRelease) {
  useRoutes("");
  LastmileProbeRelease();  // nothing to release
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  LastmileProbeStart(&recorded_, "127.0.0.5", &Recorded::callback);
  EXPECT_EQ(destinations(), (std::set<uint32_t>{lastmile_test::ipv4("127.0.0.1")}));
  LastmileProbeRelease();
  LastmileProbeStart(&recorded_, "127.0.0.5", &Recorded::callback);
  // The list of sent packets was not cleared, so it still holds the first probe's destination.
  EXPECT_EQ(destinations(), (std::set<uint32_t>{lastmile_test::ipv4("127.0.0.1"),
                                                lastmile_test::ipv4("127.0.0.5")}));
}

TEST_F(LastmileProbeTest, ReleaseByAnotherOwnerLeavesTheProbeRunning) {
  useRoutes("");
  int other = 0;
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  // Only the pointer given at the start counts as the owner, so this call must leave the probe
  // able to report.
  LastmileProbeReleaseOwnedBy(&other);
  answerAll(5);
  ASSERT_TRUE(waitUntil([&] { return recorded_.copy().size() == 1; }));
  LastmileProbeReleaseOwnedBy(&recorded_);
  // Cleared so that the count below covers the new probe alone. A start that was ignored would
  // leave it at 0.
  icmp_->sent.clear();
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  EXPECT_EQ(icmp_->sentPackets().size(), 1u) << "released: the next start is a new probe";
}

TEST_F(LastmileProbeTest, ReleaseFromTheProbesOwnThreadDoesNotDeadlock) {
  lastmile_test::CoreLogLatch released("event engine released");
  useRoutes("");
  // Set before the start, since the callback reads it on the probe's thread. The release then runs
  // inside the probe's own callback, where waiting for that thread to end would never finish.
  recorded_.onResult = [] { LastmileProbeRelease(); };
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  answerAll(5);
  EXPECT_TRUE(released.waitOpen());
}

TEST_F(LastmileProbeTest, WithoutSocketNothingIsProbed) {
  useRoutes(defaultRoute("0200007F"));
  // Must be set before the start, which is when the probe opens its socket.
  icmp_->opens = false;
  LastmileProbeStart(&recorded_, "127.0.0.1", &Recorded::callback);
  EXPECT_TRUE(icmp_->sentPackets().empty());
  LastmileProbeRelease();
  EXPECT_TRUE(recorded_.copy().empty());
}

bool canOpen(int type) {
  const int fd = socket(AF_INET, type, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A real echo to 127.0.0.1 through whichever ICMP socket this process may open.
TEST(PingClientSocket, EchoToLoopback) {
  if (!canOpen(SOCK_DGRAM) && !canOpen(SOCK_RAW)) {
    GTEST_SKIP() << "this process may open no ICMP socket (not root, and "
                    "net.ipv4.ping_group_range excludes its group)";
  }
  auto engine = EventEngine::create();
  std::mutex mutex;
  std::vector<int32_t> statuses;
  std::unique_ptr<PingClient> client;
  // The client is created, read and destroyed in tasks on the engine's loop, so it is not touched
  // from two threads at once.
  ASSERT_EQ(engine->runAndWait(
                [&] {
                  client = std::make_unique<PingClient>(
                      engine, std::make_unique<IcmpSocket>(engine),
                      [&](const std::string&, int32_t status, int32_t) {
                        std::lock_guard<std::mutex> lock(mutex);
                        statuses.push_back(status);
                      },
                      2000);
                  client->AddAddress("127.0.0.1");
                },
                5000),
            0);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !statuses.empty();
  }));
  PingClient::Counters counters;
  // Copies the counters and destroys the client in one task, so no callback can reach the local
  // mutex and vector after the test has left them.
  engine->runAndWait(
      [&] {
        counters = client->counters();
        client.reset();
      },
      5000);
  std::lock_guard<std::mutex> lock(mutex);
  // Exactly one status is expected, so a loss or a second report also fails the test.
  EXPECT_EQ(statuses, std::vector<int32_t>{PingClient::kStatusReply});
  EXPECT_EQ(counters.packetsCorrupt, 0u);
}

// Leaves the process without CAP_NET_RAW, so that it may open no ICMP socket at all.
bool dropRawSocketCapability() {
  // Pid 0 means the calling thread. Version 3 spreads the capabilities over two 32-bit words,
  // hence the array of two and the index CAP_NET_RAW / 32.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Both sets must lose the bit: capset refuses an effective capability that is not permitted, and
  // a permitted one could be raised again.
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
  // Capabilities belong to a thread and are inherited by threads it creates, so this must run
  // before the engine starts its loop thread.
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(PingClientSocket, NoSocketLogsWhyAndProbesNothing) {
  // Datagram ICMP sockets depend on the group range and not on CAP_NET_RAW, so dropping the
  // capability would not close them.
  if (canOpen(SOCK_DGRAM)) GTEST_SKIP() << "datagram ICMP sockets are allowed here";
  // Starts the child by running the test binary again, which avoids forking while threads from
  // other tests may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The drop cannot be undone, so it happens in a child process. Exit code 3 means that the setup
  // failed, 1 that the refusal or a log line was missing, and 0 that both were seen.
  EXPECT_EXIT(
      {
        platform::test::CoreLogCapture log(kCoreLogWarning);
        if (!dropRawSocketCapability() || canOpen(SOCK_RAW)) _exit(3);
        auto engine = EventEngine::create();
        bool noSocket = false;
        engine->runAndWait(
            [&] {
              // Lives only inside this task, so it is also destroyed on the loop thread.
              PingClient client(engine, std::make_unique<IcmpSocket>(engine), {}, 2000);
              noSocket = client.AddAddress("127.0.0.1") == PingClient::kNoSocket;
            },
            5000);
        const bool logged = log.contains("[ping] create socket error: ") &&
                            log.contains("[ping] lastmile probe off");
        _exit(noSocket && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
