// The room server program under clients that misbehave, driven from outside its process.

#include <gtest/gtest.h>

#include <iostream>

#include "platform/foundation/json.h"
#include "tests/support/room_test_client.h"
#include "tests/tools/roomserver/server_process.h"
#include "tests/tools/roomserver/wire_client.h"
#include "tools/roomserver/room_server.h"

namespace roomserver::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

std::string kindOf(const Json::Value& m) { return platform::jsonString(m, "janus").value_or("?"); }
std::string transactionOf(const Json::Value& m) {
  return platform::jsonString(m, "transaction").value_or("");
}

class HostileClients : public ::testing::Test {
 protected:
  void startServer(const std::vector<std::string>& arguments) {
    std::string error;
    server_ = ServerProcess::start(arguments, &error);
    ASSERT_TRUE(server_) << error;
  }

  std::unique_ptr<WireClient> connect(int64_t userId, const std::string& token) {
    auto client = WireClient::connect(server_->port(), queryTarget(token, userId));
    EXPECT_TRUE(client) << "upgrade of user " << userId << " failed";
    return client;
  }

  // Logs user `userId` into "room"; the reply (null when none came).
  static Json::Value logIn(WireClient& client, int64_t userId) {
    Json::Value setup = publisherSetup("app", "room", userId, "user" + std::to_string(userId));
    if (!client.send(setup)) return Json::Value();
    return client.readReply(transactionOf(setup)).value_or(Json::Value());
  }

  // Logs a member in, leaves a connection idle and refuses a log-in, on a server with the given
  // log-in time-out; false when a log-in was not answered before the time-out closed its
  // connection, so that the run could not show what it is for.
  bool closesConnectionsWithoutLogIn(std::chrono::milliseconds timeout) {
    startServer({"--media", "fixed", "--login-timeout", std::to_string(timeout.count() / 1000.0)});
    if (HasFatalFailure()) return true;
    auto member = connect(1, kDevelopmentToken);
    if (!member) return true;
    auto joined = logInBeforeTheDeadline(*member, 1);
    auto idle = connect(2, kDevelopmentToken);
    // Refused log-ins do not count as one.
    auto refused = connect(3, "wrong-token");
    if (!idle || !refused) return true;
    auto refusal = logInBeforeTheDeadline(*refused, 3);
    if (!joined || !refusal) return false;
    EXPECT_EQ(kindOf(*joined), "setuped");
    EXPECT_EQ(kindOf(*refusal), "error");

    EXPECT_EQ(idle->waitClosed(5s), 1008);
    EXPECT_EQ(refused->waitClosed(5s), 1008);
    EXPECT_TRUE(server_->waitForOutput("no log-in in " + std::to_string(timeout.count()) + " ms"));
    // The member's deadline passed before the idle one's: it is still served.
    Json::Value ping = keepalive(idAt(*joined, {"data", "session_id"}));
    EXPECT_TRUE(member->send(ping));
    EXPECT_EQ(kindOf(member->readReply(transactionOf(ping)).value_or(Json::Value())), "ack");
    return true;
  }

  // The reply to the log-in; absent when the log-in time-out closed the connection first.
  static std::optional<Json::Value> logInBeforeTheDeadline(WireClient& client, int64_t userId) {
    Json::Value reply = logIn(client, userId);
    if (!reply.isNull()) return reply;
    EXPECT_EQ(client.waitClosed(5s), 1008) << "the log-in of user " << userId << " got no reply";
    return std::nullopt;
  }

  std::unique_ptr<ServerProcess> server_;
};

// Sends `frames` log-ins whose display name fills a frame of about 1 MB, spread over the
// clients, and waits for every refusal. The frames may wait in the sockets' buffers while the
// server works through them, and a sanitizer build takes several times as long as the others:
// the whole flood has one generous deadline.
void flood(std::vector<std::unique_ptr<WireClient>>& clients, int frames) {
  static const std::string bulky =
      platform::jsonCompact(publisherSetup("app", "room", 100, std::string(1000 * 1000, 'x')))
          .value_or("");
  const auto deadline = Clock::now() + 90s;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    0ms);
  };
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(clients[i % clients.size()]->send(bulky, left())) << "frame " << i;
  }
  for (int i = 0; i < frames; ++i) {
    auto reply = clients[i % clients.size()]->read(left());
    ASSERT_TRUE(reply) << "no reply to frame " << i;
    ASSERT_EQ(platform::jsonInt64(at(*reply, {"error"}), "code"), 403) << i;
  }
}

TEST_F(HostileClients, FloodOfRefusedFramesLeavesNoMemoryOrDescriptorsBehind) {
  // The clients never log in: the log-in time-out must not end them during the flood.
  startServer({"--login-timeout", "300"});
  const size_t descriptors = server_->openDescriptors();
  std::vector<std::unique_ptr<WireClient>> clients;
  // One refused frame first, so that what any first frame sets up is in the baseline.
  clients.push_back(connect(99, "wrong-token"));
  ASSERT_TRUE(clients.back());
  flood(clients, 1);
  const size_t before = server_->residentKiB();

  // A hundred connections, so that what each keeps after its frames shows.
  for (int64_t user = 1; user <= 100; ++user) {
    clients.push_back(connect(user, "wrong-token"));
    ASSERT_TRUE(clients.back());
  }
  flood(clients, 300);
  const size_t after = server_->residentKiB();
  clients.clear();
  ASSERT_TRUE(server_->waitForDescriptorsAtMost(descriptors))
      << server_->openDescriptors() << " open, " << descriptors << " before";

  std::cout << "300 refused frames of 1 MB: resident " << before / 1024 << " MB before, "
            << after / 1024 << " MB after; descriptors " << descriptors << " before, "
            << server_->openDescriptors() << " after the clients went\n";
  EXPECT_LT(after, before + 48 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(HostileClients, ConnectionsBeyondTheCapAreClosedUntilOneEnds) {
  startServer({"--media", "fixed", "--max-connections", "2"});
  auto a = connect(1, kDevelopmentToken);
  auto b = connect(2, kDevelopmentToken);
  ASSERT_TRUE(a && b);

  auto refused = WireClient::start(server_->port(), queryTarget(kDevelopmentToken, 3));
  EXPECT_TRUE(refused->waitUpgradeEnded(5s));
  EXPECT_FALSE(refused->upgraded());
  EXPECT_TRUE(server_->waitForOutput("the most allowed; refusing new ones"));

  // Once one ends there is room again; the server learns of the end on its own time.
  a.reset();
  std::unique_ptr<WireClient> c;
  auto deadline = Clock::now() + 5s;
  while (!c && Clock::now() < deadline) {
    auto attempt = WireClient::start(server_->port(), queryTarget(kDevelopmentToken, 3));
    if (attempt->waitUpgraded(5s)) c = std::move(attempt);
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(kindOf(logIn(*c, 3)), "setuped");
}

TEST_F(HostileClients, AcceptsAgainOnceDescriptorsFreeUp) {
  if (kAddressSanitizer) {
    // The vptr check of the undefined-behaviour sanitizer built with it probes memory through
    // a pipe; with the descriptors used up on purpose the probe fails and it reports an error
    // that is not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
  }
  startServer({"--media", "fixed"});
  const size_t baseline = server_->openDescriptors();
  // Room for two more descriptors above the highest in use (more when there are gaps).
  ASSERT_TRUE(server_->limitDescriptors(static_cast<rlim_t>(server_->highestDescriptor() + 3)));

  std::vector<std::unique_ptr<WireClient>> upgraded;
  std::unique_ptr<WireClient> waiting;
  auto deadline = Clock::now() + 10s;
  while (!waiting && upgraded.size() < 32 && Clock::now() < deadline) {
    auto client = WireClient::start(server_->port(), queryTarget(kDevelopmentToken, 1));
    while (!client->waitUpgradeEnded(5ms) && Clock::now() < deadline) {
      if (server_->waitForOutput("accept failed", 0ms)) break;
    }
    if (client->upgraded()) {
      upgraded.push_back(std::move(client));
    } else {
      waiting = std::move(client);
    }
  }
  ASSERT_TRUE(waiting) << server_->output();
  ASSERT_FALSE(upgraded.empty()) << server_->output();
  EXPECT_TRUE(server_->waitForOutput("Too many open files")) << server_->output();

  // One client goes: its descriptor lets the waiting connection in, and it can log in.
  upgraded.erase(upgraded.begin());
  ASSERT_TRUE(waiting->waitUpgraded(5s)) << server_->output();
  EXPECT_EQ(kindOf(logIn(*waiting, 7)), "setuped");
  EXPECT_TRUE(server_->waitForOutput("accepting again after"));

  upgraded.clear();
  waiting.reset();
  EXPECT_TRUE(server_->waitForDescriptorsAtMost(baseline))
      << server_->openDescriptors() << " open, " << baseline << " before";
}

// The log-in time-out is real time in another process. On a loaded machine a log-in may take
// longer than a short time-out; such a run shows nothing and is made again with a longer one.
TEST_F(HostileClients, ConnectionWithoutLogInIsClosedAtItsDeadline) {
  for (auto timeout : {200ms, 1000ms, 5000ms}) {
    SCOPED_TRACE(timeout.count());
    if (closesConnectionsWithoutLogIn(timeout) || HasFailure()) return;
    server_.reset();
  }
  FAIL() << "the log-ins were not answered within even the longest time-out";
}

}  // namespace
}  // namespace roomserver::test
