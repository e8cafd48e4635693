// The room server and two demo clients as three processes, their media on UDP on 127.0.0.1:
// what each process prints is what the tests wait on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/child_process.h"
#include "tests/tools/roomserver/server_process.h"

namespace {

using namespace std::chrono_literals;
using roomserver::test::ServerProcess;
using tools::test::ChildProcess;

// Bounds of single waits; a loaded machine takes longer than the few seconds each needs.
constexpr auto kJoinTimeout = 15s;
constexpr auto kMediaTimeout = 20s;

struct VideoLine {
  long frames = 0;
  long packets = 0;
};

// "[NAME] video SSRC: F frames rendered, ..., packets P, lost L", in order of printing.
std::vector<VideoLine> videoLines(const std::string& output, const std::string& name) {
  std::vector<VideoLine> lines;
  const std::string prefix = "[" + name + "] video ";
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t frames = line.find(": ");
    size_t packets = line.find(", packets ");
    if (frames == std::string::npos || packets == std::string::npos) continue;
    VideoLine v;
    v.frames = std::atol(line.c_str() + frames + 2);
    v.packets = std::atol(line.c_str() + packets + 10);
    lines.push_back(v);
  }
  return lines;
}

// Frames rendered, and the packet count grown between two polls of the statistics.
bool receivesMovingVideo(const std::string& output, const std::string& name) {
  auto lines = videoLines(output, name);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].frames > 0 && lines[i].packets > lines[i - 1].packets) return true;
  }
  return false;
}

struct Client {
  std::string name;
  int64_t userId;
  std::unique_ptr<ChildProcess> process;

  bool waitFor(const std::string& report, std::chrono::milliseconds timeout) {
    return process->waitForOutput("[" + name + "] " + report, timeout);
  }
};

class CrossProcess : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = ServerProcess::start({"--media-address", "127.0.0.1"}, &error);
    ASSERT_TRUE(server_) << error;
    for (auto& client : clients_) {
      std::vector<std::string> args = {
          RTC_DEMO_PROGRAM, "--join",
          "ws://127.0.0.1:" + std::to_string(server_->port()) + "/janus", "--name", client.name,
          "--user-id", std::to_string(client.userId), "--key-exchange", GetParam(),
          // No default gateway: the lastmile probe echoes to loopback only.
          "--route-table", "/dev/null"};
      for (const std::string& arg : modeArgs()) args.push_back(arg);
      client.process = ChildProcess::start(args, {}, &error);
      ASSERT_TRUE(client.process) << error;
    }
  }
  // The clients' signalling mode.
  virtual std::vector<std::string> modeArgs() const { return {}; }

  void TearDown() override {
    // Each client ends cleanly on SIGTERM, whatever became of the server.
    for (auto& client : clients_) {
      if (!client.process) continue;
      int status = client.process->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << client.name << " ended with status " << status << ":\n"
          << client.process->output();
    }
  }

  // Both clients publish, subscribe to each other and have their media connected.
  void joinBoth() {
    for (auto& client : clients_) {
      const Client& other = &client == &clients_[0] ? clients_[1] : clients_[0];
      ASSERT_TRUE(client.waitFor("publish ok", kJoinTimeout)) << client.process->output();
      ASSERT_TRUE(client.waitFor("subscribed user " + std::to_string(other.userId) + " video ok",
                                 kJoinTimeout))
          << client.process->output();
      ASSERT_TRUE(
          client.waitFor("remote video of user " + std::to_string(other.userId), kMediaTimeout))
          << client.process->output();
      ASSERT_TRUE(client.waitFor("media connection state connected (201)", kMediaTimeout))
          << client.process->output();
    }
  }

  // Each client hears the other's messages and receives its video.
  void receiveEachOther() {
    joinBoth();
    for (auto& client : clients_) {
      const Client& other = &client == &clients_[0] ? clients_[1] : clients_[0];
      EXPECT_TRUE(client.waitFor("data-channel message: hello from " + other.name, kMediaTimeout))
          << client.process->output();
      EXPECT_TRUE(client.process->waitForOutput(
          [&](const std::string& output) { return receivesMovingVideo(output, client.name); },
          kMediaTimeout))
          << client.process->output();
    }
  }

  std::string serverOutput() { return server_->output(); }

  std::unique_ptr<ServerProcess> server_;
  Client clients_[2] = {{"alice", 1001, nullptr}, {"bob", 1002, nullptr}};
};

TEST_P(CrossProcess, ClientsReceiveEachOthersMediaAndMessages) { receiveEachOther(); }

TEST_P(CrossProcess, KilledServerIsReportedAsLostByBothClients) {
  joinBoth();
  ASSERT_TRUE(server_->process().sendSignal(SIGKILL));
  server_->process().waitForExit(10s);
  for (auto& client : clients_) {
    EXPECT_TRUE(client.waitFor("signalling state connection lost (154)", kJoinTimeout))
        << client.process->output();
    EXPECT_TRUE(client.waitFor("media connection state failed (203)", kMediaTimeout))
        << client.process->output();
  }
}

TEST_P(CrossProcess, KilledClientIsCleanedUpByTheServerAndTheOther) {
  joinBoth();
  Client& alice = clients_[0];
  Client& bob = clients_[1];
  ASSERT_TRUE(bob.process->sendSignal(SIGKILL));
  bob.process->waitForExit(10s);
  EXPECT_TRUE(server_->waitForOutput("user 1002 left room", kJoinTimeout)) << serverOutput();
  EXPECT_TRUE(alice.waitFor("room event 112 user left, user 1002", kJoinTimeout))
      << alice.process->output();
  EXPECT_TRUE(alice.waitFor("room event 103 remote publisher left, user 1002", kJoinTimeout))
      << alice.process->output();
  EXPECT_TRUE(alice.waitFor("unsubscribed user 1002 video ok", kJoinTimeout))
      << alice.process->output();
  // Bob's endpoints (publisher and subscriber) are closed.
  EXPECT_TRUE(server_->process().waitForOutput(
      [](const std::string& output) {
        size_t count = 0;
        for (size_t at = output.find("media endpoint of handle"); at != std::string::npos;
             at = output.find("media endpoint of handle", at + 1))
          ++count;
        return count >= 2;
      },
      kJoinTimeout))
      << serverOutput();
  bob.process.reset();
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, CrossProcess, ::testing::Values("dtls", "sdes", "none"),
                         [](const auto& info) { return info.param; });

// The same two clients in the data-channel signalling mode: after the single join every
// request and room event travels on the data channels, the media on UDP as before.
class CrossProcessDataChannelMode : public CrossProcess {
 protected:
  std::vector<std::string> modeArgs() const override { return {"--data-channel"}; }
};

TEST_P(CrossProcessDataChannelMode, ClientsReceiveEachOthersMediaAndMessages) {
  receiveEachOther();
}

INSTANTIATE_TEST_SUITE_P(KeyExchange, CrossProcessDataChannelMode,
                         ::testing::Values("dtls", "sdes", "none"),
                         [](const auto& info) { return info.param; });

}  // namespace
