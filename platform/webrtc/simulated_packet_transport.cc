/*
 * Datagrams go out on the caller's thread but come in through the engine thread, where state
 * changes are reported too. mutex_ guards the attachment and the state, while the sink relies on
 * being touched on the engine thread alone. Callbacks and posted tasks hold weak pointers, so
 * neither the network nor the thread's queue keeps a transport alive. start() has to run before
 * send() can succeed.
 */
#include "platform/webrtc/simulated_packet_transport.h"

namespace platform::rtc {

std::shared_ptr<SimulatedPacketTransport> SimulatedPacketTransport::create(EngineThread* thread,
                                                                           std::string localName,
                                                                           std::string remoteName) {
  return std::shared_ptr<SimulatedPacketTransport>(
      new SimulatedPacketTransport(thread, std::move(localName), std::move(remoteName)));
}

SimulatedPacketTransport::SimulatedPacketTransport(EngineThread* thread, std::string localName,
                                                   std::string remoteName)
    : thread_(thread), localName_(std::move(localName)), remoteName_(std::move(remoteName)) {}

SimulatedPacketTransport::~SimulatedPacketTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  attachment_.reset();
}

void SimulatedPacketTransport::start() {
  // weak_from_this() yields a usable pointer only once a shared_ptr owns the object, which
  // create() ensures; the constructor could not attach.
  std::weak_ptr<SimulatedPacketTransport> weak = weak_from_this();
  auto attachment = LoopbackNetwork::instance().attach(
      localName_, [weak](const std::string&, std::vector<uint8_t> datagram, int64_t arrivalMs) {
        if (auto self = weak.lock()) self->deliver(std::move(datagram), arrivalMs);
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attachment_ = std::move(attachment);
  }
  setState(attachment_ ? TransportState::Connected : TransportState::Failed);
}

void SimulatedPacketTransport::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated stop ends here, so Closed is reported once.
    if (state_ == TransportState::Closed) return;
    attachment_.reset();
  }
  setState(TransportState::Closed);
}

void SimulatedPacketTransport::setSink(Sink sink) {
  // The sink is captured by reference, so this relies on invoke() running the lambda before it
  // returns.
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

bool SimulatedPacketTransport::send(const uint8_t* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TransportState::Connected) return false;
  }
  return LoopbackNetwork::instance().send(localName_, remoteName_,
                                          std::vector<uint8_t>(data, data + size));
}

TransportState SimulatedPacketTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void SimulatedPacketTransport::deliver(std::vector<uint8_t> datagram, int64_t arrivalMs) {
  std::weak_ptr<SimulatedPacketTransport> weak = weak_from_this();
  thread_->post([weak, datagram = std::move(datagram), arrivalMs]() mutable {
    auto self = weak.lock();
    // The state is checked when the task runs, not when the datagram arrived, so packets still
    // queued at stop() are dropped.
    if (self && self->state() == TransportState::Connected && self->sink_.onPacket)
      self->sink_.onPacket(std::move(datagram), arrivalMs);
  });
}

void SimulatedPacketTransport::setState(TransportState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == state) return;
    state_ = state;
  }
  std::weak_ptr<SimulatedPacketTransport> weak = weak_from_this();
  // The new state is captured by value: the sink hears each transition even if state_ has moved on
  // by then.
  thread_->post([weak, state] {
    auto self = weak.lock();
    if (self && self->sink_.onState) self->sink_.onState(state);
  });
}

}  // namespace platform::rtc
