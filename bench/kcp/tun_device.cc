/*
 * Opens the kernel's TUN driver, attaches the descriptor to a named interface, then has that
 * interface addressed and brought up. The descriptor is owned from the first step, so a failure
 * later on closes it and the device goes with it.
 */
#include "bench/kcp/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "bench/kcp/interface_setup.h"

std::optional<TunDevice> TunDevice::open(const std::string& name, const std::string& local,
                                         const std::string& peer, std::string& error) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return std::nullopt;
  }
  ifreq request{};
  // The request starts zeroed and the last byte is never copied over, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Bare IP packets, without the packet-information prefix.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    error = "create TUN device " + name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!setUpPointToPoint(name, local, peer, error)) return std::nullopt;
  return TunDevice(std::move(fd));
}
