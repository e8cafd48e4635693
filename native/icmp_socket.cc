/*
 * Opens an ICMP socket and lets the engine's loop report when it can be read. Opening settles the
 * reply layout and, for a datagram socket, the kernel's identifier, so both are meaningful only
 * after open has succeeded. The loop calls the static handler, which passes control to the stored
 * callback; that callback is expected to fetch the packet through receive.
 */
#include "native/icmp_socket.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/core_log.h"
#include "native/event_engine.h"
#include "platform/dispatch/progress.h"

std::unique_ptr<IcmpTransport> makeIcmpSocket(std::shared_ptr<EventEngine> engine) {
  return std::make_unique<IcmpSocket>(std::move(engine));
}

IcmpSocket::IcmpSocket(std::shared_ptr<EventEngine> engine) : engine_(std::move(engine)) {}

IcmpSocket::~IcmpSocket() {
  if (readEvent_ != nullptr) {
    // The loop must stop watching the descriptor before it is closed, since its number can be
    // reused at once.
    event_del(readEvent_);
    event_free(readEvent_);
  }
  if (fd_ >= 0) close(fd_);
}

bool IcmpSocket::open(ReadableHandler onReadable) {
  if (!engine_ || engine_->base() == nullptr || !openSocket()) return false;
  const int flags = fcntl(fd_, F_GETFL, 0);
  // A failure here is tolerated because each send and receive also passes MSG_DONTWAIT.
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Stored before the event is added, because the loop thread may fire it immediately.
  onReadable_ = std::move(onReadable);
  // The event persists and is level-triggered, so a handler that takes one packet per call is
  // called again while more wait.
  readEvent_ = event_new(engine_->base(), fd_, EV_READ | EV_PERSIST, &IcmpSocket::readable, this);
  if (readEvent_ == nullptr || event_add(readEvent_, nullptr) != 0) {
    CoreLog(kCoreLogWarning, "[ping] cannot watch the ICMP socket");
    return false;
  }
  return true;
}

bool IcmpSocket::openSocket() {
  fd_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  // A datagram socket is useful only with a known identifier; if that cannot be learned, the
  // socket is closed and the raw one is tried.
  if (fd_ >= 0 && learnKernelIdentifier()) {
    layout_ = IcmpReplyLayout::kIcmpOnly;
    return true;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd_ >= 0) {
    layout_ = IcmpReplyLayout::kWithIpHeader;
    return true;
  }
  CoreLog(kCoreLogWarning, "[ping] create socket error: %s", strerror(errno));
  CoreLog(kCoreLogWarning,
          "[ping] lastmile probe off: this process may open neither a datagram ICMP socket "
          "(net.ipv4.ping_group_range) nor a raw one (CAP_NET_RAW)");
  return false;
}

// A datagram ICMP socket writes its own identifier (its bound port) into every request and
// delivers only the replies that carry it; binding to port 0 lets the kernel choose it now.
bool IcmpSocket::learnKernelIdentifier() {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t length = sizeof local;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return false;
  }
  // The port's bytes in network order are the identifier's bytes on the wire; the echo
  // layout reads the identifier little-endian.
  uint8_t bytes[2];
  std::memcpy(bytes, &local.sin_port, 2);
  // Port bytes 12 34 give 0x3412, which buildEchoRequest writes low byte first as 12 34 again.
  kernelIdentifier_ = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return true;
}

ssize_t IcmpSocket::sendTo(std::span<const uint8_t> packet, uint32_t address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  return sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

ssize_t IcmpSocket::receive(std::span<uint8_t> buffer) {
  // Takes one datagram, cutting what exceeds the buffer. The sender's address is dropped.
  return recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
}

void IcmpSocket::readable(int, short, void* arg) {
  auto* self = static_cast<IcmpSocket*>(arg);
  if (self->onReadable_) self->onReadable_();
  platform::notifyProgress();
}
