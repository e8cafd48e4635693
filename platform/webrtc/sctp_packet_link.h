#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/packet_transport.h"
#include "platform/webrtc/sctp_packet_protection.h"
#include "platform/webrtc/srtp_keys.h"

namespace platform::rtc {

// Datagrams that the link refused on the way up.
struct SctpDropCounts {
  uint64_t malformed = 0;    // a common header or checksum that is not SCTP's
  uint64_t unprotected = 0;  // refused by the packet protection
};

// The layer between an SCTP association and the transport that carries its packets: DTLS
// application data in the dtls mode, the packet transport itself in the sdes and none modes.
// Packets of the association go down through the packet protection; datagrams from below come
// up through it and then through the common-header check, and only well-formed SCTP packets
// reach the sink. Its state is the lower transport's until it stops.
class SctpPacketLink : public PacketTransport, public std::enable_shared_from_this<SctpPacketLink> {
 public:
  // `thread` is the one on which `lower` reaches its sink; this link's sink is called there.
  // Without a protection the packets travel as they are.
  static std::shared_ptr<SctpPacketLink> create(
      EngineThread* thread, std::shared_ptr<PacketTransport> lower,
      std::shared_ptr<SctpPacketProtection> protection = nullptr);
  ~SctpPacketLink() override;

  // Registers with the lower transport and takes on its state.
  void start();
  // Unregisters from the lower transport; state Closed: nothing is delivered afterwards and
  // sends are refused.
  void stop();

  // The hand-over point of the SDES keys of every applied answer, from which the protection
  // keys the packets; `keys.local` protects what this side sends.
  void setSdesKeys(const SrtpKeys& keys);

  void setSink(Sink sink) override;
  // False when the link is not connected, the protection refused the packet or the lower
  // transport did not send it; the association retransmits.
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

  SctpDropCounts dropCounts() const;

 private:
  SctpPacketLink(EngineThread* thread, std::shared_ptr<PacketTransport> lower,
                 std::shared_ptr<SctpPacketProtection> protection);
  void onLowerPacket(std::vector<uint8_t> datagram, int64_t arrivalMs);
  void onLowerState(TransportState lowerState);
  // True when the state changed.
  bool setState(TransportState state);

  EngineThread* const thread_;
  const std::shared_ptr<PacketTransport> lower_;
  const std::shared_ptr<SctpPacketProtection> protection_;
  mutable std::mutex mutex_;
  TransportState state_ = TransportState::New;
  bool started_ = false, stopped_ = false;
  std::atomic<uint64_t> malformed_{0}, unprotected_{0};
  Sink sink_;  // read and replaced on the engine thread only
};

}  // namespace platform::rtc
