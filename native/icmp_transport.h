#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "native/icmp_echo.h"

// The prober's way to the network: one ICMP socket in production, a scripted one in tests.
class IcmpTransport {
 public:
  using ReadableHandler = std::function<void()>;

  virtual ~IcmpTransport() = default;
  // Starts calling `onReadable` (on the loop thread) whenever a packet waits. False when no
  // socket could be made.
  virtual bool open(ReadableHandler onReadable) = 0;
  // Bytes sent, or -1. `address` in network order.
  virtual ssize_t sendTo(std::span<const uint8_t> packet, uint32_t address) = 0;
  // Bytes received into `buffer`, or -1 when nothing could be read.
  virtual ssize_t receive(std::span<uint8_t> buffer) = 0;
  virtual IcmpReplyLayout replyLayout() const = 0;
  // The echo identifier the kernel writes into every request, where it replaces ours.
  virtual std::optional<uint16_t> kernelIdentifier() const = 0;
};
