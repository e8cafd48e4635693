#include "tests/tools/roomserver/server_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace roomserver::test {
namespace {

// Appends `options` to the sanitizer option variable `name` of the environment (or adds it).
void addOptions(std::vector<std::string>& environment, const std::string& name,
                const std::string& options) {
  const std::string prefix = name + "=";
  for (auto& entry : environment) {
    if (entry.rfind(prefix, 0) == 0) {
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// "roomserver listening on ws://127.0.0.1:<port>/janus"
std::optional<uint16_t> listeningPort(const std::string& output) {
  static constexpr std::string_view kLine = "roomserver listening on ws://127.0.0.1:";
  size_t at = output.find(kLine);
  if (at == std::string::npos) return std::nullopt;
  size_t digits = at + kLine.size();
  size_t end = output.find('/', digits);
  if (end == std::string::npos) return std::nullopt;
  int port = std::atoi(output.substr(digits, end - digits).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const std::vector<std::string>& arguments,
                                                    std::string* error) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  std::vector<std::string> argv = {ROOMSERVER_PROGRAM, "--port", "0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  auto environment = childEnvironment();
  auto argvPointers = pointers(argv);
  auto environmentPointers = pointers(environment);

  process->pid_ = fork();
  if (process->pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // Only the server's own descriptors count in what the tests measure.
    close_range(3, ~0U, 0);
    execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (process->pid_ < 0) {
    close(out[0]);
    close(err[0]);
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  process->reader_ = std::thread([p = process.get(), o = out[0], e = err[0]] { p->drain(o, e); });

  std::unique_lock lock(process->mutex_);
  std::optional<uint16_t> port;
  process->changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    port = listeningPort(process->output_);
    return port.has_value() || process->outputEnded_;
  });
  if (!port) {
    if (error) *error = "the server did not start: " + process->output_;
    lock.unlock();
    return nullptr;
  }
  process->port_ = *port;
  return process;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      ended = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return outputEnded_; });
    }
    if (!ended) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::drain(int out, int err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t n = read(f.fd, buffer, sizeof buffer);
      if (n > 0) {
        appendOutput(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  std::lock_guard lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

void ServerProcess::appendOutput(const char* data, size_t size) {
  std::lock_guard lock(mutex_);
  output_.append(data, size);
  changed_.notify_all();
}

bool ServerProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

std::string ServerProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ServerProcess::limitDescriptors(rlim_t limit) {
  rlimit current{};
  if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
  rlimit lowered{limit, current.rlim_max};
  return prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

size_t ServerProcess::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

namespace {

constexpr std::chrono::milliseconds kProcRereadInterval{5};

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
  forEachDescriptor(pid_, [&](int) { ++count; });
  return count;
}

int ServerProcess::highestDescriptor() const {
  int highest = -1;
  forEachDescriptor(pid_, [&](int fd) { highest = std::max(highest, fd); });
  return highest;
}

bool ServerProcess::waitForDescriptorsAtMost(size_t count, std::chrono::milliseconds timeout) {
  // The kernel gives no notice when another process closes a descriptor, so its table is
  // read again whenever the child writes a line, and otherwise every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    lock.unlock();
    if (openDescriptors() <= count) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) break;
    changed_.wait_until(lock,
                        std::min(deadline, std::chrono::steady_clock::now() + kProcRereadInterval));
  }
  lock.unlock();
  return openDescriptors() <= count;
}

}  // namespace roomserver::test
