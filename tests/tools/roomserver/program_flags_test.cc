// The room server program refuses flag values it cannot use, before it binds anything.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools/child_process.h"

namespace {

using namespace std::chrono_literals;

// Each pair is added to a command line that is otherwise valid, so the media flag alone can cause
// the refusal.
TEST(RoomServerProgram, RefusesUnusableMediaFlags) {
  const std::vector<std::vector<std::string>> refused = {
      {"--media-address", "localhost"}, {"--media-address", "127.0.0.256"},
      {"--media-address", ""},          {"--media-ports", "5000"},
      {"--media-ports", "6000-5000"},   {"--media-ports", "0-100"},
      {"--media-ports", "5000-70000"},  {"--media-ports", "50.5-60"},
      {"--media-ports", "-5000"},       {"--media-ports", "5000-"},
  };
  for (const auto& flags : refused) {
    // Port 0 leaves the choice of port to the system, so a run that got past the flag check would
    // not clash with another server.
    std::vector<std::string> argv = {ROOMSERVER_PROGRAM, "--port", "0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto process = tools::test::ChildProcess::start(argv);
    ASSERT_TRUE(process);
    // A program that accepted the value would go on serving, so the wait is bounded and an empty
    // status means it never exited.
    auto status = process->waitForExit(10s);
    ASSERT_TRUE(status) << flags[0] << " " << flags[1] << ": still running";
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first and death
    // by a signal fails too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2)
        << flags[0] << " " << flags[1] << ": " << process->output();
    EXPECT_NE(process->output().find("usage: roomserver"), std::string::npos);
  }
}

TEST(RoomServerProgram, ServesWithMediaOnTheGivenAddressAndPorts) {
  auto process =
      tools::test::ChildProcess::start({ROOMSERVER_PROGRAM, "--port", "0", "--media-address",
                                        "127.0.0.1", "--media-ports", "40000-40100"});
  ASSERT_TRUE(process);
  // The expected text stops before the port number, which is not known in advance.
  EXPECT_TRUE(process->waitForOutput("roomserver listening on ws://127.0.0.1:", 10s))
      << process->output();
}

}  // namespace
