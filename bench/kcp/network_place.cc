#include "bench/kcp/network_place.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench/kcp/interface_setup.h"

namespace {

void enterOrAbort(const UniqueFd& ns) {
  if (setns(ns.get(), CLONE_NEWNET) == 0) return;
  std::fprintf(stderr, "bench_kcp: cannot enter a network namespace it made: %s\n",
               std::strerror(errno));
  std::abort();
}

bool writeFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

}  // namespace

NetworkPlace NetworkPlace::here() { return NetworkPlace(nullptr); }

std::optional<NetworkPlace> NetworkPlace::newNamespace(std::string& error) {
  std::optional<NetworkPlace> made;
  // The namespace is made on a thread of its own so that no thread of the benchmark changes
  // its network; the descriptor keeps it alive after that thread ends.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    UniqueFd ns(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns) {
      error = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (!bringInterfaceUp("lo", error)) return;
    made = NetworkPlace(std::make_shared<const UniqueFd>(std::move(ns)));
  }).join();
  return made;
}

std::thread NetworkPlace::thread(std::function<void()> body) const {
  return std::thread([ns = namespace_, body = std::move(body)] {
    if (ns != nullptr) enterOrAbort(*ns);
    body();
  });
}

void enterUserNamespaceIfUnprivileged() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0 || unshare(CLONE_NEWUSER) != 0) return;
  // Maps the caller to root inside, which holds the capabilities over namespaces made there.
  writeFile("/proc/self/setgroups", "deny");
  writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}
