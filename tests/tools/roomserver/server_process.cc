/*
 * Runs the roomserver program as a child process for tests and observes it from outside, through
 * its output, /proc and prlimit. start() has the server listen on a port of the system's choice
 * and reads the number from the line it prints, so a returned object stands for a server that has
 * announced its port. The measuring methods read /proc afresh at each call and keep no earlier
 * result.
 */
#include "tests/tools/roomserver/server_process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace roomserver::test {
namespace {

// Appends `options` to the sanitizer option variable `name` of the environment (or adds it).
void addOptions(std::vector<std::string>& environment, const std::string& name,
                const std::string& options) {
  // The "=" keeps a variable whose name merely begins with `name` from matching.
  const std::string prefix = name + "=";
  for (auto& entry : environment) {
    if (entry.rfind(prefix, 0) == 0) {
      // Sanitizer options are separated by colons and a later one overrides an earlier one, so the
      // options added here win.
      entry += ":" + options;
      return;
    }
  }
  environment.push_back(prefix + options);
}

// The child's environment: ours, with AddressSanitizer's quarantine of freed memory kept
// small (no build without the sanitizer reads it), so that a sanitizer build measures the
// server's own memory rather than freed blocks.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  addOptions(environment, "ASAN_OPTIONS", "quarantine_size_mb=8");
  return environment;
}

// "roomserver listening on ws://127.0.0.1:<port>/janus"
std::optional<uint16_t> listeningPort(const std::string& output) {
  static constexpr std::string_view kLine = "roomserver listening on ws://127.0.0.1:";
  size_t at = output.find(kLine);
  if (at == std::string::npos) return std::nullopt;
  size_t digits = at + kLine.size();
  // Output may arrive in pieces. Without waiting for the slash, a port 40123 cut off after "40"
  // would be read as 40.
  size_t end = output.find('/', digits);
  if (end == std::string::npos) return std::nullopt;
  int port = std::atoi(output.substr(digits, end - digits).c_str());
  // atoi gives 0 for text that is no number, so this check refuses that as well.
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const std::vector<std::string>& arguments,
                                                    std::string* error) {
  std::vector<std::string> argv = {ROOMSERVER_PROGRAM, "--port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  process->child_ = tools::test::ChildProcess::start(argv, childEnvironment(), error);
  if (!process->child_) return nullptr;
  std::optional<uint16_t> port;
  // The predicate stores the port it finds, so `port` itself tells afterwards whether the wait
  // succeeded.
  process->child_->waitForOutput(
      [&](const std::string& output) {
        port = listeningPort(output);
        return port.has_value();
      },
      std::chrono::seconds(10));
  if (!port) {
    if (error) *error = "the server did not start: " + process->child_->output();
    return nullptr;
  }
  process->port_ = *port;
  return process;
}

bool ServerProcess::limitDescriptors(rlim_t limit) {
  // The current limits are read first so that the hard limit can be passed back unchanged; only
  // the soft one moves. A limit above the hard one makes the second call fail.
  rlimit current{};
  if (prlimit(pid(), RLIMIT_NOFILE, nullptr, &current) != 0) return false;
  rlimit lowered{limit, current.rlim_max};
  return prlimit(pid(), RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

size_t ServerProcess::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    1234 kB" strtoull skips the blanks after the six-character label and stops
    // before the unit. The result is 0 if the line is not found.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

namespace {

constexpr std::chrono::milliseconds kProcRereadInterval{5};

// Calls f with each descriptor number, skipping "." and "..". If the directory cannot be opened, f
// is not called at all.
template <class F>
void forEachDescriptor(pid_t pid, F f) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    f(std::atoi(entry->d_name));
  }
  closedir(dir);
}

}  // namespace

size_t ServerProcess::openDescriptors() const {
  size_t count = 0;
  forEachDescriptor(pid(), [&](int) { ++count; });
  return count;
}

// Returns -1 if no descriptor was seen.
int ServerProcess::highestDescriptor() const {
  int highest = -1;
  forEachDescriptor(pid(), [&](int fd) { highest = std::max(highest, fd); });
  return highest;
}

bool ServerProcess::waitForDescriptorsAtMost(size_t count, std::chrono::milliseconds timeout) {
  // The kernel gives no notice when another process closes a descriptor, so its table is
  // read again whenever the child writes, and otherwise every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fewEnough = [&](const std::string&) { return openDescriptors() <= count; };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // One last reading at the deadline decides, so even a timeout of zero checks once.
    if (now >= deadline) return openDescriptors() <= count;
    // With 2 ms left the wait is 2 ms, not 5, so it does not run past the deadline.
    const auto wait =
        std::min<std::chrono::steady_clock::duration>(deadline - now, kProcRereadInterval);
    if (child_->waitForOutput(fewEnough,
                              std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
      return true;
  }
}

}  // namespace roomserver::test
