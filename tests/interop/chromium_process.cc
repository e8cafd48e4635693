#include "tests/interop/chromium_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace interop {
namespace {

std::vector<std::string> arguments(const std::string& program, const std::string& profile,
                                   const std::string& url) {
  return {
      program,
      "--headless=new",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      "--user-data-dir=" + profile,
      // Tests run as root, where the browser's own sandbox cannot start.
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      // Nothing but the page: no updates, reports, sync or name look-ups of the browser's own.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-domain-reliability",
      "--no-pings",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      // Peer connections gather the loopback interface, the only one the tests' network has,
      // and show it as an address, not as a multicast-resolved name.
      "--allow-loopback-in-peer-connection",
      "--disable-features=WebRtcHideLocalIpsWithMdns,Translate,MediaRouter",
      "--autoplay-policy=no-user-gesture-required",
      url,
  };
}

}  // namespace

ChromiumProcess::~ChromiumProcess() { stop(); }

std::string ChromiumProcess::executable() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

bool ChromiumProcess::start(const std::string& url, std::string& error) {
  const std::string program = executable();
  if (program.empty()) {
    error = "no chromium is installed (scripts/install-deps installs it)";
    return false;
  }
  char pattern[] = "/tmp/interop-chromium-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error = std::string("cannot make a profile folder: ") + std::strerror(errno);
    return false;
  }
  profile_ = pattern;
  const std::string log = profile_ + "/stderr.log";
  auto args = arguments(program, profile_ + "/profile", url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its helpers are killed with it
    // A test process that is killed takes the browser with it; its helpers end with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  return true;
}

void ChromiumProcess::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!profile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    profile_.clear();
  }
}

std::string ChromiumProcess::logTail() const {
  if (profile_.empty()) return "";
  std::ifstream in(profile_ + "/stderr.log");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace interop
