#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/webrtc/srtp_keys.h"

namespace platform::rtc {

// What becomes of the SCTP packets of a connection between the SCTP stack and the network.
// Keys come from the SDES negotiation of each applied answer; without them packets pass
// unchanged. protect() runs on whichever thread the stack sends from (its timer thread
// included) and unprotect() on the engine thread, so implementations guard their own state.
class SctpPacketProtection {
 public:
  virtual ~SctpPacketProtection() = default;

  // `keys.local` is this side's master key and salt, `keys.remote` the peer's.
  virtual void setSdesKeys(const SrtpKeys& keys) = 0;
  // Turns a packet of the stack into the datagram to send; false when it cannot be sent.
  virtual bool protect(std::vector<uint8_t>& packet) = 0;
  // Turns a datagram from the network back into a packet; false when it is to be dropped.
  virtual bool unprotect(std::vector<uint8_t>& datagram) = 0;
};

// Plain SCTP whatever the keys.
class IdentitySctpPacketProtection : public SctpPacketProtection {
 public:
  void setSdesKeys(const SrtpKeys&) override {}
  bool protect(std::vector<uint8_t>&) override { return true; }
  bool unprotect(std::vector<uint8_t>&) override { return true; }
};

}  // namespace platform::rtc
