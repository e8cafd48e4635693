#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/loopback_network.h"
#include "platform/webrtc/packet_transport.h"

namespace platform::rtc {

// The bottom layer on the process-wide simulated network: attached under a local name, it
// sends every datagram to one remote name, with the loss, delay and jitter that the network
// gives that link. It has no checks of its own, so it is connected as soon as it is attached.
class SimulatedPacketTransport : public PacketTransport,
                                 public std::enable_shared_from_this<SimulatedPacketTransport> {
 public:
  static std::shared_ptr<SimulatedPacketTransport> create(EngineThread* thread,
                                                          std::string localName,
                                                          std::string remoteName);
  ~SimulatedPacketTransport() override;

  // Attaches to the network; fails (state Failed) when the local name is taken.
  void start();
  void stop();

  void setSink(Sink sink) override;
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

 private:
  SimulatedPacketTransport(EngineThread* thread, std::string localName, std::string remoteName);
  void deliver(std::vector<uint8_t> datagram, int64_t arrivalMs);
  void setState(TransportState state);

  EngineThread* thread_;
  const std::string localName_, remoteName_;
  mutable std::mutex mutex_;
  std::unique_ptr<LoopbackNetwork::Attachment> attachment_;
  TransportState state_ = TransportState::New;
  Sink sink_;  // read and replaced on the engine thread only
};

}  // namespace platform::rtc
