/*
 * Configures an interface by name through ioctl calls on a datagram socket that carries no
 * traffic: it only ties the calls to the network namespace of the thread that makes it. Steps are
 * chained so that the first failure ends the sequence and leaves its text in the error; steps
 * already done are not undone.
 */
#include "bench/kcp/interface_setup.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bench/kcp/unique_fd.h"

namespace {

ifreq requestFor(const std::string& name) {
  ifreq request{};
  // Names over 15 characters are cut; the zeroed request supplies the terminator.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return request;
}

bool control(int socket, unsigned long command, ifreq& request, const char* what,
             std::string& error) {
  if (ioctl(socket, command, &request) == 0) return true;
  error = std::string(what) + " " + request.ifr_name + ": " + std::strerror(errno);
  return false;
}

bool setAddress(int socket, const std::string& name, unsigned long command, const std::string& text,
                const char* what, std::string& error) {
  ifreq request = requestFor(name);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + text;
    return false;
  }
  // The address, peer and mask share one union in ifreq, so filling ifr_addr serves all three
  // commands.
  std::memcpy(&request.ifr_addr, &address, sizeof(address));
  return control(socket, command, request, what, error);
}

bool setUp(int socket, const std::string& name, std::string& error) {
  ifreq request = requestFor(name);
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and kept.
  if (!control(socket, SIOCGIFFLAGS, request, "read flags of", error)) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  return control(socket, SIOCSIFFLAGS, request, "set up", error);
}

UniqueFd controlSocket(std::string& error) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) error = std::string("socket: ") + std::strerror(errno);
  return socket;
}

}  // namespace

bool bringInterfaceUp(const std::string& name, std::string& error) {
  const UniqueFd socket = controlSocket(error);
  return socket && setUp(socket.get(), name, error);
}

bool setUpPointToPoint(const std::string& name, const std::string& local, const std::string& peer,
                       std::string& error) {
  const UniqueFd socket = controlSocket(error);
  // The address goes first because the kernel applies the peer and the mask to an address already
  // on the interface. The full mask covers one address only, so no wider subnet is routed here.
  return socket &&
         setAddress(socket.get(), name, SIOCSIFADDR, local, "set the address of", error) &&
         setAddress(socket.get(), name, SIOCSIFDSTADDR, peer, "set the peer of", error) &&
         setAddress(socket.get(), name, SIOCSIFNETMASK, "255.255.255.255", "set the mask of",
                    error) &&
         setUp(socket.get(), name, error);
}
