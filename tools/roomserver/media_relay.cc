#include "tools/roomserver/media_relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/rtc_quality_broadcast.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/sdp.h"
#include "platform/webrtc/server_endpoint.h"
#include "tools/roomserver/data_channel_side.h"

namespace roomserver {
namespace {

using platform::log::Level;

// The engine answers within milliseconds; the bound only keeps a wedged engine from holding
// the server's thread for ever.
constexpr auto kEngineTimeout = std::chrono::seconds(5);

// A relayed message waits for its channel to open; beyond this many per channel the oldest go.
constexpr size_t kMaxWaitingMessages = 256;

class DataHub;

// Receives one endpoint's callbacks. The data channels that the client opens end here and are
// kept open for as long as the endpoint lives. On a publisher endpoint what arrives on them
// goes to the hub, which hands it to the subscribers of that publisher; on a subscriber
// endpoint it is dropped. A subscriber endpoint also owns the channels that the server opens
// towards its client, one per label, made when the first message for that label comes.
//
// Callbacks and relayed messages come on the engine's signaling thread, set-up and release
// from the room server's thread.
class ChannelSide : public RTCPeerConnectionDelegate, public RTCDataChannelDelegate {
 public:
  enum class Role { Publisher, Subscriber };

  ChannelSide(uint64_t handle, Role role, std::weak_ptr<DataHub> hub)
      : handle_(handle), role_(role), hub_(std::move(hub)) {}

  void peerConnectionDidOpenDataChannel(const PC&,
                                        const std::shared_ptr<RTCDataChannel>& channel) override {
    if (!channel) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_) return;
      received_.push_back(channel);
    }
    channel->setDelegate(self);
    // It may have opened before its delegate was set.
    dataChannelDidChangeState(channel);
  }
  void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& channel) override;
  void dataChannelDidReceiveMessageWithBuffer(const std::shared_ptr<RTCDataChannel>& channel,
                                              const RTCDataBuffer& buffer) override;

  void setConnection(std::weak_ptr<RTCPeerConnection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = std::move(connection);
  }

  // Subscriber side: sends the message to the client on the server's channel of that label,
  // opening the channel with the given reliability on first use.
  void relay(const std::string& label, const RTCDataChannelConfiguration& configuration,
             const RTCDataBuffer& buffer);

  // What the client sends goes to the hub's text handler from now on.
  void signalOverDataChannels() { signalled_ = true; }
  bool signalsOverDataChannels() const { return signalled_; }

  // Sends to the client on its own channel of that label, once that channel is open.
  void sendToClient(const std::string& label, const RTCDataBuffer& buffer);

  void release() {
    std::vector<std::shared_ptr<RTCDataChannel>> channels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      channels.swap(received_);
      for (auto& [label, out] : outgoing_) channels.push_back(out.channel);
      outgoing_.clear();
      toClient_.clear();
    }
    for (auto& c : channels) c->setDelegate({});
  }

  uint64_t messagesReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messagesReceived_;
  }

  std::weak_ptr<ChannelSide> self;

 private:
  struct Outgoing {
    std::shared_ptr<RTCDataChannel> channel;
    std::deque<RTCDataBuffer> waiting;  // until the channel opens
  };

  // Sends what waited for the channel once it is open; drops it once it has closed.
  void sendWaitingLocked(Outgoing& out);
  // The client's open channel of that label, if any.
  std::shared_ptr<RTCDataChannel> openClientChannelLocked(const std::string& label) const;
  void sendToClientWaitingLocked(const std::string& label);

  const uint64_t handle_;
  const Role role_;
  const std::weak_ptr<DataHub> hub_;
  std::mutex mutex_;
  bool released_ = false;
  std::weak_ptr<RTCPeerConnection> connection_;
  std::vector<std::shared_ptr<RTCDataChannel>> received_;  // opened by the client
  std::map<std::string, Outgoing> outgoing_;               // opened by the server, by label
  // For the client's own channels, by label, until they open.
  std::map<std::string, std::deque<RTCDataBuffer>> toClient_;
  std::atomic<bool> signalled_{false};
  uint64_t messagesReceived_ = 0;
};

// Which subscriber endpoints receive which publisher's data-channel messages. The room
// server's thread writes it as routes and endpoints change; the engine's signaling thread
// reads it for every message.
class DataHub {
 public:
  void addSubscriber(uint64_t handle, const std::shared_ptr<ChannelSide>& side) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_[handle] = side;
  }
  void removeSubscriber(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.erase(handle);
  }
  void setReceivers(std::map<uint64_t, std::set<uint64_t>> receivers) {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_ = std::move(receivers);
  }

  void setTextHandler(MediaRelay::TextHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    textHandler_ = std::move(handler);
  }

  // Called under the lock, so that no call is under way once the handler has been cleared;
  // the handler only hands the text on to the room server's thread.
  void deliverText(uint64_t from, const std::string& label, const RTCDataBuffer& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!textHandler_) return;
    textHandler_(from, label, std::string(buffer.data().begin(), buffer.data().end()));
  }

  void setQualityHandler(MediaRelay::QualityHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    qualityHandler_ = std::move(handler);
  }

  // Under the lock as deliverText() is.
  void deliverQuality(uint64_t from, const RTCQualityBroadcast& broadcast) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (qualityHandler_) qualityHandler_(from, broadcast);
  }

  void publish(uint64_t from, const RTCDataChannel& channel, const RTCDataBuffer& buffer) {
    // The data-channel mode's signalling is between each client and the server alone.
    if (channel.label() == qrtc::kClientSignal) return;
    // Relayed as they are, grades would reach subscribers without naming whose they are; the
    // room server hands them on itself, under the sender's id.
    const auto& bytes = buffer.data();
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto broadcast = RTCQualityBroadcast::parseMessage(text))
      return deliverQuality(from, *broadcast);
    std::vector<std::shared_ptr<ChannelSide>> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = receivers_.find(from);
      if (it == receivers_.end()) return;
      for (uint64_t to : it->second) {
        auto side = subscribers_.find(to);
        // A client that signals over its channels reads what arrives there as the server's
        // protocol: another client's raw texts never reach it.
        if (side != subscribers_.end() && !side->second->signalsOverDataChannels())
          targets.push_back(side->second);
      }
    }
    if (targets.empty()) return;
    RTCDataChannelConfiguration configuration;
    configuration.isOrdered = channel.isOrdered();
    configuration.maxRetransmits = channel.maxRetransmits();
    configuration.maxPacketLifeTime = channel.maxPacketLifeTime();
    configuration.protocol = channel.protocol();
    const std::string label = channel.label();
    for (auto& side : targets) side->relay(label, configuration, buffer);
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<ChannelSide>> subscribers_;
  std::map<uint64_t, std::set<uint64_t>> receivers_;  // publisher handle -> subscriber handles
  MediaRelay::TextHandler textHandler_;
  MediaRelay::QualityHandler qualityHandler_;
};

void ChannelSide::dataChannelDidReceiveMessageWithBuffer(
    const std::shared_ptr<RTCDataChannel>& channel, const RTCDataBuffer& buffer) {
  if (!channel) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
  }
  if (signalled_) {
    if (auto hub = hub_.lock()) hub->deliverText(handle_, channel->label(), buffer);
  } else if (role_ == Role::Publisher) {
    if (auto hub = hub_.lock()) hub->publish(handle_, *channel, buffer);
  }
  // Counted once relayed (or dropped), so a count that includes it follows its relaying.
  std::lock_guard<std::mutex> lock(mutex_);
  ++messagesReceived_;
}

void ChannelSide::relay(const std::string& label, const RTCDataChannelConfiguration& configuration,
                        const RTCDataBuffer& buffer) {
  std::shared_ptr<RTCDataChannel> fresh;
  {
    // Sending under the lock keeps the order of the messages; the engine calls its delegates
    // only from its own queue, never from inside these calls.
    std::lock_guard<std::mutex> lock(mutex_);
    if (released_) return;
    auto it = outgoing_.find(label);
    if (it == outgoing_.end()) {
      auto pc = connection_.lock();
      if (!pc) return;
      fresh = pc->dataChannelForLabel(label, configuration);
      if (!fresh) {
        platform::log::logf(Level::Warning,
                            "[roomserver] no data channel \"%s\" towards handle %llu",
                            label.c_str(), static_cast<unsigned long long>(handle_));
        return;
      }
      it = outgoing_.emplace(label, Outgoing{fresh, {}}).first;
    }
    Outgoing& out = it->second;
    if (out.channel->readyState() == RTCDataChannelState::Connecting) {
      if (out.waiting.size() == kMaxWaitingMessages) out.waiting.pop_front();
      out.waiting.push_back(buffer);
    } else {
      // The channel may have opened without its state change having come here yet.
      sendWaitingLocked(out);
      if (!out.channel->sendData(buffer))
        platform::log::logf(Level::Info,
                            "[roomserver] data channel \"%s\" of handle %llu refused a message",
                            label.c_str(), static_cast<unsigned long long>(handle_));
    }
  }
  if (fresh) {
    fresh->setDelegate(self);
    // It may have opened before its delegate was set.
    dataChannelDidChangeState(fresh);
  }
}

void ChannelSide::sendToClient(const std::string& label, const RTCDataBuffer& buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  auto& waiting = toClient_[label];
  if (waiting.size() == kMaxWaitingMessages) waiting.pop_front();
  waiting.push_back(buffer);
  sendToClientWaitingLocked(label);
}

std::shared_ptr<RTCDataChannel> ChannelSide::openClientChannelLocked(
    const std::string& label) const {
  for (const auto& channel : received_)
    if (channel->label() == label && channel->readyState() == RTCDataChannelState::Open)
      return channel;
  return nullptr;
}

void ChannelSide::sendToClientWaitingLocked(const std::string& label) {
  auto it = toClient_.find(label);
  if (it == toClient_.end()) return;
  auto channel = openClientChannelLocked(label);
  if (!channel) return;
  for (const auto& buffer : it->second)
    if (!channel->sendData(buffer))
      platform::log::logf(Level::Info,
                          "[roomserver] data channel \"%s\" of handle %llu refused a message",
                          label.c_str(), static_cast<unsigned long long>(handle_));
  toClient_.erase(it);
}

void ChannelSide::dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel->readyState() == RTCDataChannelState::Open &&
      std::find(received_.begin(), received_.end(), channel) != received_.end()) {
    return sendToClientWaitingLocked(channel->label());
  }
  auto it = outgoing_.find(channel->label());
  if (it == outgoing_.end() || it->second.channel != channel) return;
  if (channel->readyState() != RTCDataChannelState::Connecting) sendWaitingLocked(it->second);
}

void ChannelSide::sendWaitingLocked(Outgoing& out) {
  auto waiting = std::move(out.waiting);
  out.waiting.clear();
  // A channel that closed before it opened loses what waited for it.
  if (out.channel->readyState() != RTCDataChannelState::Open) return;
  for (const auto& buffer : waiting) out.channel->sendData(buffer);
}

std::optional<RTCError> setDescription(RTCPeerConnection& pc, RTCSdpType type,
                                       const std::string& text, bool local) {
  auto promise = std::make_shared<std::promise<std::optional<RTCError>>>();
  auto result = promise->get_future();
  auto done = [promise](std::optional<RTCError> e) { promise->set_value(std::move(e)); };
  auto description = std::make_shared<RTCSessionDescription>(type, text);
  if (local)
    pc.setLocalDescription(description, done);
  else
    pc.setRemoteDescription(description, done);
  if (result.wait_for(kEngineTimeout) != std::future_status::ready)
    return RTCError{"the media engine did not answer"};
  return result.get();
}

std::optional<std::string> createAnswer(RTCPeerConnection& pc, std::string* error) {
  using Result = std::pair<std::shared_ptr<RTCSessionDescription>, std::optional<RTCError>>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  pc.answerForConstraints(RTCMediaConstraints(), [promise](std::shared_ptr<RTCSessionDescription> d,
                                                           std::optional<RTCError> e) {
    promise->set_value({std::move(d), std::move(e)});
  });
  if (result.wait_for(kEngineTimeout) != std::future_status::ready) {
    if (error) *error = "the media engine did not answer";
    return std::nullopt;
  }
  auto [description, failure] = result.get();
  if (failure || !description) {
    if (error) *error = failure ? failure->message : "no answer";
    return std::nullopt;
  }
  return description->sdp();
}

// `partial`'s sections take the place of the sections of `whole` with the same mid; new mids
// are appended. The bundle group is the partial text's when it names one.
std::optional<std::string> mergeByMid(const std::string& whole, const std::string& partial,
                                      std::string* error) {
  std::string parseError;
  auto base = platform::rtc::parseSdp(whole, &parseError);
  auto update = platform::rtc::parseSdp(partial, &parseError);
  if (!base || !update) {
    if (error) *error = "unreadable answer: " + parseError;
    return std::nullopt;
  }
  platform::rtc::mergeByMid(*base, *update);
  return platform::rtc::writeSdp(*base);
}

}  // namespace

struct MediaRelay::Engine {
  RTCPeerConnectionFactory factory;
  std::shared_ptr<DataHub> hub = std::make_shared<DataHub>();
};

struct MediaRelay::Endpoint {
  std::shared_ptr<platform::ServerEndpoint> server;
  std::shared_ptr<ChannelSide> channels;
  std::string remoteUfrag;  // publisher: the client connection the endpoint answers
  std::string lastAnswer;   // subscriber: the client's last answer, merged whole

  void close() {
    if (server) server->close();
    if (channels) channels->release();
  }
};

MediaRelay::MediaRelay(const platform::rtc::PacketNetworkSettings& network)
    : engine_(std::make_unique<Engine>()), address_(network.udpAddress) {
  engine_->factory.setPacketNetworkSettings(network);
}

MediaRelay::~MediaRelay() {
  engine_->hub->setTextHandler({});
  engine_->hub->setQualityHandler({});
  engine_->hub->setReceivers({});
  for (auto& [handle, endpoint] : endpoints_) {
    engine_->hub->removeSubscriber(handle);
    endpoint->close();
  }
  endpoints_.clear();
  applied_.clear();
  engine_.reset();
}

std::shared_ptr<MediaRelay::Endpoint> MediaRelay::endpointFor(uint64_t handle, bool subscriber,
                                                              bool sdes) {
  auto it = endpoints_.find(handle);
  if (it != endpoints_.end()) return it->second;
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->channels = std::make_shared<ChannelSide>(
      handle, subscriber ? ChannelSide::Role::Subscriber : ChannelSide::Role::Publisher,
      engine_->hub);
  endpoint->channels->self = endpoint->channels;
  RTCMediaConstraints constraints =
      sdes ? RTCMediaConstraints({}, {{"DtlsSrtpKeyAgreement", "false"}}) : RTCMediaConstraints();
  endpoint->server = platform::ServerEndpoint::create(engine_->factory, RTCConfiguration(),
                                                      constraints, endpoint->channels);
  if (!endpoint->server) return nullptr;
  endpoint->channels->setConnection(endpoint->server->connection());
  if (subscriber) engine_->hub->addSubscriber(handle, endpoint->channels);
  endpoints_[handle] = endpoint;
  return endpoint;
}

std::optional<std::string> MediaRelay::answerPublisher(uint64_t handle, const std::string& offer,
                                                       std::map<std::string, uint32_t>& ssrcs,
                                                       std::string* error) {
  std::string parseError;
  auto parsed = platform::rtc::parseSdp(offer, &parseError);
  if (!parsed) {
    if (error) *error = "unreadable offer: " + parseError;
    return std::nullopt;
  }
  std::string ufrag = parsed->iceCredentials().first;
  if (ufrag.empty()) {
    if (error) *error = "offer without ICE credentials";
    return std::nullopt;
  }
  // An offer of another client connection (the client made a new publisher connection) starts
  // over on a new endpoint; a renegotiation of the same connection stays on its endpoint.
  bool renegotiation = false;
  if (auto it = endpoints_.find(handle); it != endpoints_.end()) {
    auto pc = it->second->server->connection();
    if (it->second->remoteUfrag != ufrag || pc->signalingState() != RTCSignalingState::Stable) {
      closeHandle(handle);
    } else {
      renegotiation = true;
    }
  }
  // A refused renegotiation leaves the running media alone; a new endpoint that could not be
  // negotiated goes.
  auto fail = [&] {
    if (!renegotiation) closeHandle(handle);
    return std::nullopt;
  };
  auto endpoint = endpointFor(handle, false, false);
  if (!endpoint) {
    if (error) *error = "no server endpoint";
    return std::nullopt;
  }
  auto pc = endpoint->server->connection();
  if (auto e = setDescription(*pc, RTCSdpType::Offer, offer, false)) {
    if (error) *error = e->message;
    return fail();
  }
  auto answer = createAnswer(*pc, error);
  if (!answer) return fail();
  if (auto e = setDescription(*pc, RTCSdpType::Answer, *answer, true)) {
    if (error) *error = e->message;
    return fail();
  }
  endpoint->remoteUfrag = ufrag;
  ssrcs.clear();
  for (const auto& m : parsed->media) {
    if ((m.kind != "audio" && m.kind != "video") || m.rejected() || !m.sends()) continue;
    auto primary = m.primarySsrcs();
    if (!primary.empty() && !m.mid.empty()) ssrcs[m.mid] = primary.front();
  }
  return answer;
}

std::optional<sdp::Endpoint> MediaRelay::subscriberTransport(uint64_t handle, bool sdes) {
  return transportOf(handle, true, sdes);
}

std::optional<sdp::Endpoint> MediaRelay::publisherTransport(uint64_t handle, bool sdes) {
  return transportOf(handle, false, sdes);
}

std::optional<sdp::Endpoint> MediaRelay::transportOf(uint64_t handle, bool subscriber, bool sdes) {
  auto endpoint = endpointFor(handle, subscriber, sdes);
  if (!endpoint) return std::nullopt;
  return sdp::Endpoint{endpoint->server->localTransport(), address_, {}};
}

bool MediaRelay::offerSubscriber(uint64_t handle, const std::string& wholeOffer, bool sdes,
                                 std::string* error) {
  std::string parseError;
  auto parsed = platform::rtc::parseSdp(wholeOffer, &parseError);
  if (!parsed) {
    if (error) *error = "unreadable offer: " + parseError;
    return false;
  }
  if (parsed->iceCredentials().first.empty()) return true;  // every section is closed
  auto endpoint = endpointFor(handle, true, sdes);
  if (!endpoint) {
    if (error) *error = "no server endpoint";
    return false;
  }
  if (auto e =
          setDescription(*endpoint->server->connection(), RTCSdpType::Offer, wholeOffer, true)) {
    if (error) *error = e->message;
    return false;
  }
  return true;
}

bool MediaRelay::answerSubscriber(uint64_t handle, const std::string& answer, bool partial,
                                  std::string* error) {
  auto it = endpoints_.find(handle);
  if (it == endpoints_.end()) return true;  // no offer was negotiated: nothing to apply
  Endpoint& endpoint = *it->second;
  std::string text = answer;
  if (partial && !endpoint.lastAnswer.empty()) {
    auto merged = mergeByMid(endpoint.lastAnswer, answer, error);
    if (!merged) return false;
    text = *merged;
  }
  auto pc = endpoint.server->connection();
  if (pc->signalingState() != RTCSignalingState::HaveLocalOffer) {
    // An answer to an offer that needed no negotiation here; keep it for later merges.
    endpoint.lastAnswer = text;
    return true;
  }
  if (auto e = setDescription(*pc, RTCSdpType::Answer, text, false)) {
    if (error) *error = e->message;
    return false;
  }
  endpoint.lastAnswer = text;
  return true;
}

void MediaRelay::setRoutes(const std::set<Route>& wanted) {
  using Key = std::pair<uint64_t, uint32_t>;
  std::map<Key, std::set<Route>> now, next;
  for (const auto& r : applied_) now[{r.from, r.fromSsrc}].insert(r);
  for (const auto& r : wanted) {
    if (!endpoints_.count(r.from) || !endpoints_.count(r.to)) continue;
    next[{r.from, r.fromSsrc}].insert(r);
  }
  std::set<Key> keys;
  for (const auto& [k, v] : now) keys.insert(k);
  for (const auto& [k, v] : next) keys.insert(k);
  std::set<Route> applied;
  for (const auto& key : keys) {
    const std::set<Route>& before = now[key];
    const std::set<Route>& after = next[key];
    auto from = endpoints_.find(key.first);
    if (from == endpoints_.end()) continue;
    auto& source = *from->second->server;
    bool removed = false;
    for (const auto& r : before)
      if (!after.count(r)) removed = true;
    // Forwardings of one SSRC stop together; the ones that stay are made again.
    if (removed) source.stopForwarding(key.second);
    for (const auto& r : after) {
      if (removed || !before.count(r))
        source.forwardMedia(r.fromSsrc, endpoints_[r.to]->server, r.toSsrc);
      applied.insert(r);
    }
  }
  applied_ = std::move(applied);
  syncDataReceivers();
}

void MediaRelay::syncDataReceivers() {
  // A subscriber that receives any stream of a publisher receives its data-channel messages.
  std::map<uint64_t, std::set<uint64_t>> receivers;
  for (const auto& r : applied_) receivers[r.from].insert(r.to);
  engine_->hub->setReceivers(std::move(receivers));
}

void MediaRelay::dropRoutesOf(uint64_t handle) {
  std::set<std::pair<uint64_t, uint32_t>> touched;
  for (auto it = applied_.begin(); it != applied_.end();) {
    if (it->from == handle) {
      it = applied_.erase(it);
    } else if (it->to == handle) {
      touched.insert({it->from, it->fromSsrc});
      it = applied_.erase(it);
    } else {
      ++it;
    }
  }
  // The other forwardings of the sources that fed this handle stop too; the next setRoutes()
  // makes them again.
  for (const auto& [from, ssrc] : touched) {
    if (auto source = endpoints_.find(from); source != endpoints_.end())
      source->second->server->stopForwarding(ssrc);
    for (auto it = applied_.begin(); it != applied_.end();) {
      if (it->from == from && it->fromSsrc == ssrc)
        it = applied_.erase(it);
      else
        ++it;
    }
  }
}

void MediaRelay::closeHandle(uint64_t handle) {
  auto it = endpoints_.find(handle);
  if (it == endpoints_.end()) return;
  dropRoutesOf(handle);
  syncDataReceivers();
  engine_->hub->removeSubscriber(handle);
  auto endpoint = it->second;
  endpoints_.erase(it);
  endpoint->close();
  platform::log::logf(Level::Info, "[roomserver] media endpoint of handle %llu closed",
                      static_cast<unsigned long long>(handle));
}

void MediaRelay::setTextHandler(TextHandler handler) {
  engine_->hub->setTextHandler(std::move(handler));
}

void MediaRelay::setQualityHandler(QualityHandler handler) {
  engine_->hub->setQualityHandler(std::move(handler));
}

void MediaRelay::signalOverDataChannels(uint64_t handle) {
  auto it = endpoints_.find(handle);
  if (it != endpoints_.end()) it->second->channels->signalOverDataChannels();
}

void MediaRelay::sendText(uint64_t handle, const std::string& label, const std::string& text) {
  auto it = endpoints_.find(handle);
  if (it == endpoints_.end()) return;
  it->second->channels->sendToClient(label, RTCDataBuffer(text, true));
}

bool MediaRelay::hasEndpoint(uint64_t handle) const { return endpoints_.count(handle) != 0; }

uint64_t MediaRelay::forwardedPackets(uint64_t handle) const {
  auto it = endpoints_.find(handle);
  return it == endpoints_.end() ? 0 : it->second->server->forwardedPackets();
}

uint64_t MediaRelay::dataMessagesReceived(uint64_t handle) const {
  auto it = endpoints_.find(handle);
  return it == endpoints_.end() || !it->second->channels ? 0
                                                         : it->second->channels->messagesReceived();
}

}  // namespace roomserver
