/*
 * Moves SCTP packets between an association and the transport below, applying the protection both
 * ways and checking the header on the way up. Starting, stopping and replacing the sink run on the
 * engine thread, so the sink needs no lock, while the mutex guards the state that senders read.
 * Set the sink before starting, or it misses the first state report. Stopping is final: a later
 * start does nothing.
 */
#include "platform/webrtc/sctp_packet_link.h"

#include "platform/log/log.h"
#include "platform/webrtc/sctp_common_header.h"

namespace platform::rtc {

std::shared_ptr<SctpPacketLink> SctpPacketLink::create(
    EngineThread* thread, std::shared_ptr<PacketTransport> lower,
    std::shared_ptr<SctpPacketProtection> protection) {
  // With this fallback `protection_` is not null, so the packet paths use it unchecked.
  if (!protection) protection = std::make_shared<IdentitySctpPacketProtection>();
  return std::shared_ptr<SctpPacketLink>(
      new SctpPacketLink(thread, std::move(lower), std::move(protection)));
}

SctpPacketLink::SctpPacketLink(EngineThread* thread, std::shared_ptr<PacketTransport> lower,
                               std::shared_ptr<SctpPacketProtection> protection)
    : thread_(thread), lower_(std::move(lower)), protection_(std::move(protection)) {}

SctpPacketLink::~SctpPacketLink() = default;

void SctpPacketLink::start() {
  std::weak_ptr<SctpPacketLink> weak = weak_from_this();
  thread_->invoke([this, weak] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (started_ || stopped_) return;
      started_ = true;
    }
    // The lock is released by now because onLowerState takes the same non-recursive mutex.
    lower_->setSink(sinkInto(weak, &SctpPacketLink::onLowerPacket, &SctpPacketLink::onLowerState));
    // Picks up a state reached before the sink was registered, which would otherwise go
    // unreported.
    onLowerState(lower_->state());
  });
}

void SctpPacketLink::stop() {
  thread_->invoke([this] {
    bool wasStarted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wasStarted = started_;
    }
    // A link that never started has no sink of its own below to remove.
    if (wasStarted) lower_->setSink({});
    if (setState(TransportState::Closed) && sink_.onState) sink_.onState(TransportState::Closed);
  });
}

void SctpPacketLink::setSdesKeys(const SrtpKeys& keys) {
  // The key bytes themselves never reach the log.
  log::logf(log::Level::Error, "SetSdesKeys, send:, send_size:%zu, recv_size:%zu",
            keys.local.size(), keys.remote.size());
  protection_->setSdesKeys(keys);
}

void SctpPacketLink::setSink(Sink sink) {
  // The block refers to the local argument, so this relies on invoke returning only after it has
  // run.
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

bool SctpPacketLink::send(const uint8_t* data, size_t size) {
  if (state() != TransportState::Connected) return false;
  // Protection works in place, so it gets a copy and the caller's bytes stay unchanged.
  std::vector<uint8_t> datagram(data, data + size);
  if (!protection_->protect(datagram)) return false;
  return lower_->send(datagram.data(), datagram.size());
}

TransportState SctpPacketLink::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

SctpDropCounts SctpPacketLink::dropCounts() const {
  return {malformed_.load(), unprotected_.load()};
}

void SctpPacketLink::onLowerPacket(std::vector<uint8_t> datagram, int64_t arrivalMs) {
  if (state() != TransportState::Connected) return;
  // Protection comes off first, since the header check needs the plain SCTP bytes.
  if (!protection_->unprotect(datagram)) {
    unprotected_.fetch_add(1);
    return;
  }
  const SctpHeaderCheck check = checkSctpPacket(datagram.data(), datagram.size());
  if (!check.ok()) {
    malformed_.fetch_add(1);
    log::logf(log::Level::Verbose, "[RTC] sctp packet of %zu bytes dropped: %s", datagram.size(),
              std::string(sctpHeaderFaultName(check.fault)).c_str());
    return;
  }
  if (sink_.onPacket) sink_.onPacket(std::move(datagram), arrivalMs);
}

void SctpPacketLink::onLowerState(TransportState lowerState) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps a late report from below from reopening a closed link.
    if (stopped_) return;
  }
  if (setState(lowerState) && sink_.onState) sink_.onState(lowerState);
}

// Callers notify the sink after the lock is released, so the sink may call state() or send()
// without deadlock.
bool SctpPacketLink::setState(TransportState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == state) return false;
  state_ = state;
  return true;
}

}  // namespace platform::rtc
