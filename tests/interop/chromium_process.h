#pragma once

#include <sys/types.h>

#include <string>

namespace interop {

// Debian's Chromium, headless with fake camera and microphone, on one page, in a fresh profile
// folder. Stopping it (or destroying this) kills its whole process group and removes the
// profile.
class ChromiumProcess {
 public:
  ChromiumProcess() = default;
  ~ChromiumProcess();
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;

  // The browser's program, empty when none is installed.
  static std::string executable();

  // False with `error` set when the program cannot be run.
  bool start(const std::string& url, std::string& error);
  void stop();
  // The end of what the browser wrote to its standard error, to tell why it did not come up.
  std::string logTail() const;

 private:
  pid_t pid_ = -1;
  std::string profile_;
};

}  // namespace interop
