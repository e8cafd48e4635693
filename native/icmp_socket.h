#pragma once

#include <memory>

#include "native/icmp_transport.h"

class EventEngine;
struct event;

// The system's ICMP socket on the engine's loop, as the probe uses it.
std::unique_ptr<IcmpTransport> makeIcmpSocket(std::shared_ptr<EventEngine> engine);

// An ICMP socket watched by a read event on the engine's loop: a datagram ICMP socket where
// net.ipv4.ping_group_range lets this process open one, a raw socket otherwise.
class IcmpSocket : public IcmpTransport {
 public:
  explicit IcmpSocket(std::shared_ptr<EventEngine> engine);
  ~IcmpSocket() override;
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;

  bool open(ReadableHandler onReadable) override;
  ssize_t sendTo(std::span<const uint8_t> packet, uint32_t address) override;
  ssize_t receive(std::span<uint8_t> buffer) override;
  IcmpReplyLayout replyLayout() const override { return layout_; }
  std::optional<uint16_t> kernelIdentifier() const override { return kernelIdentifier_; }

 private:
  bool openSocket();
  bool learnKernelIdentifier();
  static void readable(int, short, void* arg);

  std::shared_ptr<EventEngine> engine_;
  int fd_ = -1;
  event* readEvent_ = nullptr;
  ReadableHandler onReadable_;
  IcmpReplyLayout layout_ = IcmpReplyLayout::kWithIpHeader;
  std::optional<uint16_t> kernelIdentifier_;
};
