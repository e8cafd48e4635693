/*
 * Shares one lower transport between an RTP side and an SCTP side by looking at the first byte of
 * a datagram. The Route objects made here are thin handles that call back into the demultiplexer,
 * while packets and states from below arrive through a weak sink installed by start(). The route
 * sinks are touched only inside thread_->invoke or in the lower transport's callbacks, so they
 * need no lock; the mutex guards just started_ and stopped_, which senders on other threads read.
 */
#include "platform/webrtc/packet_demultiplexer.h"

namespace platform::rtc {

PacketRoute routePacket(const uint8_t* data, size_t size) {
  if (size == 0) return PacketRoute::Dropped;
  switch (classifyPacket(data, size)) {
    case PacketClass::Rtp:
      return PacketRoute::Rtp;
    case PacketClass::Stun:
      return PacketRoute::Dropped;
    // A source port picks the class by its high byte: 5000 is 0x1388, so 19 and Unknown, while
    // 5120 is 0x1400, so 20 and Dtls. Both must end up at SCTP.
    case PacketClass::Dtls:
    case PacketClass::Unknown:
      break;
  }
  return PacketRoute::Sctp;
}

// A route's view of the demultiplexer.
class PacketDemultiplexer::Route : public PacketTransport {
 public:
  Route(std::shared_ptr<PacketDemultiplexer> owner, PacketRoute route)
      : owner_(std::move(owner)), route_(route) {}
  void setSink(Sink sink) override { owner_->setRouteSink(route_, std::move(sink)); }
  bool send(const uint8_t* data, size_t size) override {
    return owner_->sendOn(route_, data, size);
  }
  TransportState state() const override { return owner_->state(); }

 private:
  const std::shared_ptr<PacketDemultiplexer> owner_;
  const PacketRoute route_;
};

std::shared_ptr<PacketDemultiplexer> PacketDemultiplexer::create(
    EngineThread* thread, std::shared_ptr<PacketTransport> lower) {
  return std::shared_ptr<PacketDemultiplexer>(new PacketDemultiplexer(thread, std::move(lower)));
}

PacketDemultiplexer::PacketDemultiplexer(EngineThread* thread,
                                         std::shared_ptr<PacketTransport> lower)
    : thread_(thread), lower_(std::move(lower)) {}

std::shared_ptr<PacketTransport> PacketDemultiplexer::rtpTransport() {
  return std::make_shared<Route>(shared_from_this(), PacketRoute::Rtp);
}

std::shared_ptr<PacketTransport> PacketDemultiplexer::sctpTransport() {
  return std::make_shared<Route>(shared_from_this(), PacketRoute::Sctp);
}

void PacketDemultiplexer::start() {
  std::weak_ptr<PacketDemultiplexer> weak = weak_from_this();
  thread_->invoke([this, weak] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_ || stopped_) return;
      started_ = true;
    }
    lower_->setSink(
        sinkInto(weak, &PacketDemultiplexer::onLowerPacket, &PacketDemultiplexer::onLowerState));
    // The routes' layers may have read the lower state before this registration.
    onLowerState(lower_->state());
  });
}

void PacketDemultiplexer::stop() {
  thread_->invoke([this] {
    bool wasStarted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wasStarted = started_;
    }
    if (wasStarted) lower_->setSink({});
    // The braces copy both sinks, so a callback that unregisters itself does not destroy the
    // function it is running in.
    for (const PacketTransport::Sink& sink : {rtpSink_, sctpSink_})
      if (sink.onState) sink.onState(TransportState::Closed);
  });
}

void PacketDemultiplexer::setRouteSink(PacketRoute route, PacketTransport::Sink sink) {
  // The sink is captured by reference, which relies on invoke returning only after the lambda has
  // run.
  thread_->invoke([this, route, &sink] { sinkOf(route) = std::move(sink); });
}

bool PacketDemultiplexer::sendOn(PacketRoute route, const uint8_t* data, size_t size) {
  // A packet starting with 0x80 (128) passes on the RTP route and is refused on the SCTP route.
  if (stopped() || routePacket(data, size) != route) return false;
  return lower_->send(data, size);
}

TransportState PacketDemultiplexer::state() const {
  return stopped() ? TransportState::Closed : lower_->state();
}

bool PacketDemultiplexer::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

PacketTransport::Sink& PacketDemultiplexer::sinkOf(PacketRoute route) {
  return route == PacketRoute::Rtp ? rtpSink_ : sctpSink_;
}

void PacketDemultiplexer::onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs) {
  const PacketRoute route = routePacket(packet.data(), packet.size());
  if (route == PacketRoute::Dropped || stopped()) return;
  const PacketTransport::Sink sink = sinkOf(route);  // the sink may unregister itself
  if (sink.onPacket) sink.onPacket(std::move(packet), arrivalMs);
}

void PacketDemultiplexer::onLowerState(TransportState state) {
  if (stopped()) return;
  // Copies: a layer may unregister, or stop the demultiplexer, from its state callback.
  const PacketTransport::Sink rtp = rtpSink_, sctp = sctpSink_;
  if (rtp.onState) rtp.onState(state);
  // If the RTP callback called stop(), the SCTP sink has already been told Closed, and this older
  // state must not follow it.
  if (sctp.onState && !stopped()) sctp.onState(state);
}

}  // namespace platform::rtc
