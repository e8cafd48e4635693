/*
 * Unshares the network namespace, then raises its loopback interface, which starts out down in a
 * new namespace.
 */
#include "tests/interop/loopback_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace interop {

bool enterLoopbackOnlyNetwork(std::string& error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    error = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = short(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // The message is built before close, which could change errno.
  if (!up) error = std::string("cannot bring loopback up: ") + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace interop
