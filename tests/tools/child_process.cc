/*
 * Starts a program with its standard output and error on two pipes and collects both into one text
 * that tests can wait on. A reader thread drains the pipes; each piece it appends wakes the
 * waiting callers, and the end of both pipes is taken as the sign that the child is exiting. Only
 * then is the child reaped, and its status is kept for later calls. The mutex guards the text but
 * not the status, so calls that use the status belong on one thread.
 */
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::test {
namespace {

// Makes the null-terminated array of writable strings that posix_spawn takes. The pointers refer
// into texts, which must outlive them unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> ourEnvironment() {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  return environment;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    // Setting close-on-exec at creation keeps another child spawned at the same moment from
    // inheriting a write end and holding back the end of output.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeBoth() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
    read = write = -1;
  }
};

// posix_spawn with the child's standard output and error on the write ends of the two pipes
// and every other descriptor closed; the error number, 0 on success.
int spawn(pid_t& pid, std::vector<std::string> argv, std::vector<std::string> environment,
          const Pipe& out, const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: the duplicates on 1 and 2 do not carry
  // close-on-exec, then everything from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto argvPointers = pointers(argv);
  auto environmentPointers = pointers(environment);
  int result = posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(),
                           environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& environment,
                                                  std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program";
    return nullptr;
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    // Read before the closes below, which may change errno.
    if (error) *error = std::strerror(errno);
    out.closeBoth();
    err.closeBoth();
    return nullptr;
  }
  std::unique_ptr<ChildProcess> process(new ChildProcess());
  int result =
      spawn(process->pid_, argv, environment.empty() ? ourEnvironment() : environment, out, err);
  // While the parent held these write ends, the reader would never see the end of output.
  close(out.write);
  close(err.write);
  if (result != 0) {
    close(out.read);
    close(err.read);
    if (error) *error = argv[0] + ": " + std::strerror(result);
    return nullptr;
  }
  process->reader_ =
      std::thread([p = process.get(), o = out.read, e = err.read] { p->drain(o, e); });
  return process;
}

ChildProcess::~ChildProcess() {
  // Stopping first makes the pipes end, without which the join would not return.
  if (!status_) stop();
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::drain(int out, int err) {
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
      // A hang-up without data also sets revents; read then returns 0 and the pipe counts as
      // ended.
      ssize_t n = read(f.fd, buffer, sizeof buffer);
      if (n > 0) {
        append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(f.fd);
        // poll ignores a negative descriptor, so the ended pipe drops out while the other is still
        // read.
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

void ChildProcess::append(const char* data, size_t size) {
  std::lock_guard lock(mutex_);
  output_.append(data, size);
  changed_.notify_all();
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForOutput(
      [text](const std::string& output) { return output.find(text) != std::string::npos; },
      timeout);
}

bool ChildProcess::waitForOutput(const std::function<bool(const std::string&)>& condition,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition runs with the mutex held, so it must not call output(), which takes the same
  // mutex.
  return changed_.wait_for(lock, timeout, [&] { return condition(output_); });
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ChildProcess::sendSignal(int signal) const {
  // Once the child is reaped its process number may be given to another process, so nothing is
  // sent after a status is held.
  return !status_ && pid_ > 0 && kill(pid_, signal) == 0;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  {
    // The child's end closes its pipes: that is the event waited for. The programs run here
    // keep their standard descriptors until they exit.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return outputEnded_; })) return std::nullopt;
  }
  int status = 0;
  // This wait has no time-out of its own and relies on the child exiting once its output has
  // ended. A call interrupted by a signal is repeated.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  sendSignal(SIGTERM);
  if (auto status = waitForExit(grace)) return *status;
  sendSignal(SIGKILL);
  return *waitForExit(std::chrono::hours(1));
}

}  // namespace tools::test
