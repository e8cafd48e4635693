/*
 * Relays media between client connections by rewriting packets. An endpoint taps what its
 * connection receives, finds the routes for the packet's SSRC, puts the target's SSRC and, where
 * the two ends differ, its payload type into a copy, and injects that copy into the target's
 * connection. Key-frame requests travel the opposite way through sources_, which forwardMedia()
 * fills in on the target endpoint. Endpoints refer to one another weakly, so a route doesn't keep
 * its target alive. The maps are guarded by each endpoint's own mutex_, which is released before a
 * packet is sent on.
 */
#include "platform/webrtc/server_endpoint.h"

#include <cstdlib>

#include "platform/webrtc/media_session.h"
#include "platform/webrtc/peer_connection.h"
#include "platform/webrtc/rtp_stages.h"
#include "platform/webrtc/sdp.h"

namespace platform {
namespace {
// Big-endian read: the bytes 00 01 E2 40 give 123456. The casts come before the shifts because a
// promoted int would overflow at << 24 once the first byte is 0x80 or more.
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void set32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The payload type that the media of `ssrc` carries on a connection: the first format of its
// section in the answer, which is what the two ends agreed on; the section is found by the
// SSRC in either description.
std::optional<uint8_t> agreedPayloadType(RTCPeerConnection& pc, uint32_t ssrc) {
  auto local = pc.localDescription(), remote = pc.remoteDescription();
  if (!local || !remote) return std::nullopt;
  auto localSdp = rtc::parseSdp(local->sdp(), nullptr);
  auto remoteSdp = rtc::parseSdp(remote->sdp(), nullptr);
  if (!localSdp || !remoteSdp) return std::nullopt;
  std::string mid;
  for (const auto* session : {&*localSdp, &*remoteSdp})
    for (const auto& m : session->media)
      for (const auto& s : m.ssrcs)
        if (s.ssrc == ssrc) mid = m.mid;
  // If the local side offered, the remote description is the answer, otherwise the local one is.
  // An answer section with the formats "102 96" yields 102.
  const auto& answer = local->type() == RTCSdpType::Offer ? *remoteSdp : *localSdp;
  const rtc::SdpMedia* section = mid.empty() ? nullptr : answer.mediaByMid(mid);
  if (!section || section->formats.empty()) return std::nullopt;
  int pt = std::atoi(section->formats.front().c_str());
  if (pt < 0 || pt > 127) return std::nullopt;
  return uint8_t(pt);
}
}  // namespace

std::shared_ptr<ServerEndpoint> ServerEndpoint::create(
    RTCPeerConnectionFactory& factory, const RTCConfiguration& configuration,
    const RTCMediaConstraints& constraints, std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  auto pc =
      factory.peerConnectionWithConfiguration(configuration, constraints, std::move(delegate));
  auto impl = std::dynamic_pointer_cast<rtc::PeerConnectionImpl>(pc);
  if (!impl) return nullptr;
  impl->setAcceptAnyRemote(true);
  // The constructor is private, so make_shared can't be used. The tap is set after this line
  // because the weak pointer needs an owning shared_ptr to exist first.
  std::shared_ptr<ServerEndpoint> endpoint(new ServerEndpoint(pc));
  std::weak_ptr<ServerEndpoint> weak = endpoint;
  // The tap holds the endpoint weakly: the endpoint owns the connection, so a shared pointer in
  // here would form a cycle and the destructor would never run.
  impl->media()->setPacketTap([weak](const std::vector<uint8_t>& packet) {
    if (auto self = weak.lock()) self->onPacket(packet);
  });
  return endpoint;
}

ServerEndpoint::ServerEndpoint(std::shared_ptr<RTCPeerConnection> connection)
    : connection_(std::move(connection)) {}

ServerEndpoint::~ServerEndpoint() { close(); }

void ServerEndpoint::forwardMedia(uint32_t fromSsrc, const std::shared_ptr<ServerEndpoint>& to,
                                  uint32_t toSsrc) {
  if (!to) return;
  Route route{to, toSsrc, false, std::nullopt};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An SSRC may have several routes, one per target. Dropping the old route to the same target
    // keeps a repeated call from sending that client two copies, and makes the payload types be
    // looked up afresh.
    auto range = routes_.equal_range(fromSsrc);
    for (auto it = range.first; it != range.second;) {
      if (it->second.to.lock() == to)
        it = routes_.erase(it);
      else
        ++it;
    }
    routes_.emplace(fromSsrc, route);
  }
  // The target's lock is taken after this endpoint's own has been released. Two endpoints that
  // forward to each other therefore can't deadlock, and `to` may even be this endpoint.
  std::lock_guard<std::mutex> lock(to->mutex_);
  to->sources_[toSsrc] = {weak_from_this(), fromSsrc};
}

void ServerEndpoint::learnPayloadTypes(uint32_t fromSsrc, Route& route, ServerEndpoint& to) {
  if (!connection_->remoteDescription() || !to.connection_->remoteDescription()) return;
  // Set before the lookup, so a stream whose types can't be found isn't parsed again for every
  // packet; its packets keep the number they came with.
  route.payloadTypesKnown = true;
  auto received = agreedPayloadType(*connection_, fromSsrc);
  auto sent = agreedPayloadType(*to.connection_, route.toSsrc);
  // With 96 received and 102 sent the pair is {96, 102}. Equal numbers need no rewriting and leave
  // it empty.
  if (received && sent && *received != *sent) route.payloadTypes = {{*received, *sent}};
}

void ServerEndpoint::stopForwarding(uint32_t fromSsrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ends the forwarding of this SSRC to every target, not just one.
  routes_.erase(fromSsrc);
}

void ServerEndpoint::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptied before the connection closes, so a packet tapped meanwhile finds no route.
    routes_.clear();
    sources_.clear();
  }
  if (connection_) connection_->close();
}

rtc::LocalTransport ServerEndpoint::localTransport() const {
  auto impl = std::dynamic_pointer_cast<rtc::PeerConnectionImpl>(connection_);
  return impl ? impl->localTransport() : rtc::LocalTransport{};
}

uint64_t ServerEndpoint::forwardedPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forwarded_;
}

bool ServerEndpoint::send(const std::vector<uint8_t>& packet) {
  auto impl = std::dynamic_pointer_cast<rtc::PeerConnectionImpl>(connection_);
  return impl && impl->media()->injectPacket(packet);
}

void ServerEndpoint::onPacket(const std::vector<uint8_t>& packet) {
  if (rtc::isRtcp(packet.data(), packet.size())) {
    // A key-frame request of this endpoint's client for a forwarded stream.
    if (packet.size() >= 12 && packet[1] == 206 && (packet[0] & 0x1f) == 1)
      onFeedback(get32(packet.data() + 8), packet);
    return;
  }
  if (packet.size() < 12) return;
  uint32_t ssrc = get32(packet.data() + 8);
  std::vector<Route> routes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto range = routes_.equal_range(ssrc);
    for (auto it = range.first; it != range.second; ++it) {
      auto to = it->second.to.lock();
      // Passes the stored route by reference, so the result stays in the map for later packets.
      // The copy for sending is taken afterwards and includes it.
      if (to && !it->second.payloadTypesKnown) learnPayloadTypes(ssrc, it->second, *to);
      routes.push_back(it->second);
    }
  }
  for (auto& r : routes) {
    auto to = r.to.lock();
    if (!to) continue;
    std::vector<uint8_t> copy = packet;
    // RTP also keeps its SSRC at offset 8. Each target gets a fresh copy, so one route's rewriting
    // doesn't leak into the next.
    set32(copy.data() + 8, r.toSsrc);
    if (r.payloadTypes && (copy[1] & 0x7f) == r.payloadTypes->first)
      copy[1] = uint8_t((copy[1] & 0x80) | r.payloadTypes->second);
    if (to->send(copy)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counts deliveries, not received packets: one packet accepted by three targets adds 3.
      ++forwarded_;
    }
  }
}

void ServerEndpoint::onFeedback(uint32_t toSsrc, const std::vector<uint8_t>& packet) {
  std::shared_ptr<ServerEndpoint> source;
  uint32_t fromSsrc = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(toSsrc);
    if (it == sources_.end()) return;
    source = it->second.first.lock();
    fromSsrc = it->second.second;
  }
  if (!source) return;
  std::vector<uint8_t> copy = packet;
  // The caller has checked for 12 bytes. The publisher knows the stream by its own SSRC, so the
  // subscriber's number is swapped back before the request goes out.
  set32(copy.data() + 8, fromSsrc);
  source->send(copy);
}

}  // namespace platform
