#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/packet_transport.h"

namespace platform::rtc {

// Where a datagram from a packet transport without DTLS goes. SCTP packets start with the
// source port's high byte (0x13 for port 5000), which may fall on any class but RTP's; so
// everything that is neither RTP nor STUN is taken for SCTP, and the SCTP link checks it.
enum class PacketRoute { Rtp, Sctp, Dropped };

// RTP and RTCP to Rtp; STUN, which the ICE layer consumes itself, and empty datagrams dropped;
// everything else to Sctp.
PacketRoute routePacket(const uint8_t* data, size_t size);

// The one sink on a packet transport that SRTP and the SCTP link share when no DTLS layer sits
// between them (the sdes and none key exchanges): it hands each datagram from below to the
// transport of its route. Each route's transport sends down through the lower transport, takes
// its state, and unregisters on its own; after stop() nothing reaches any route.
class PacketDemultiplexer : public std::enable_shared_from_this<PacketDemultiplexer> {
 public:
  // `thread` is the one on which `lower` reaches its sink; the routes' sinks are called there.
  static std::shared_ptr<PacketDemultiplexer> create(EngineThread* thread,
                                                     std::shared_ptr<PacketTransport> lower);

  // Registers with the lower transport and passes its state on to the routes.
  void start();
  // Unregisters from the lower transport; the routes report Closed and refuse to send.
  void stop();

  // One layer per route: a second sink on the same route replaces the first. A route's
  // transport keeps the demultiplexer alive.
  std::shared_ptr<PacketTransport> rtpTransport();
  std::shared_ptr<PacketTransport> sctpTransport();

 private:
  class Route;

  PacketDemultiplexer(EngineThread* thread, std::shared_ptr<PacketTransport> lower);
  void onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs);
  void onLowerState(TransportState state);
  void setRouteSink(PacketRoute route, PacketTransport::Sink sink);
  // Refuses a packet that the peer's demultiplexer would not hand to the same route.
  bool sendOn(PacketRoute route, const uint8_t* data, size_t size);
  TransportState state() const;
  bool stopped() const;
  PacketTransport::Sink& sinkOf(PacketRoute route);

  EngineThread* const thread_;
  const std::shared_ptr<PacketTransport> lower_;
  mutable std::mutex mutex_;
  bool started_ = false, stopped_ = false;
  // Read and replaced on the engine thread only.
  PacketTransport::Sink rtpSink_, sctpSink_;
};

}  // namespace platform::rtc
