#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/rtc_quality_broadcast.h"
#include "platform/webrtc/packet_network.h"
#include "tools/roomserver/sdp_texts.h"

// The media side of the room server: one server endpoint of the loopback engine per handle,
// and the forwarding of publishers' RTP to the subscribers that receive it.
//
// A publisher handle's endpoint answers the client's offer with the engine's own answer. A
// subscriber handle's endpoint takes the offer that the room server writes (under the ICE
// credentials it announced) as its local description, and the client's answer, whole or
// partial, as its remote one. Data channels that clients open end at the endpoints; a message
// that arrives on a publisher's channel goes on to every subscriber handle that receives any
// stream of that publisher, on a channel of the same label and reliability that the server
// opens on the subscriber connection. What arrives on subscriber connections is dropped.
// Handles of clients that signal over their data channels are the exception: every text they
// send, on either connection, goes to the text handler instead, and the server answers them
// on the channels those clients opened. A quality broadcast that arrives on a publisher's
// channel goes to the quality handler, never on to subscribers: passed on as it is, it would
// not say whose grades it holds.
//
// All calls come from one thread (the room server's); they wait for the engine, which runs on
// its own threads and never calls back into the room server. Data-channel messages are relayed
// on the engine's signaling thread, from state that these calls keep up to date under a lock.
namespace roomserver {

// Where a room server's descriptions come from: fixed texts (signalling only, no media flows),
// or server endpoints of the loopback engine that forward media between the participants.
enum class MediaMode { FixedSdp, Engine };

class MediaRelay {
 public:
  // One forwarding: RTP of `fromSsrc` received on handle `from` goes to handle `to` as `toSsrc`.
  struct Route {
    uint64_t from = 0;
    uint32_t fromSsrc = 0;
    uint64_t to = 0;
    uint32_t toSsrc = 0;
    bool operator<(const Route& o) const {
      return std::tie(from, fromSsrc, to, toSsrc) < std::tie(o.from, o.fromSsrc, o.to, o.toSsrc);
    }
    bool operator==(const Route& o) const = default;
  };

  explicit MediaRelay(const platform::rtc::PacketNetworkSettings& network = {});
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // Applies a publisher's offer to the handle's endpoint (a new one when the offer comes from
  // another client connection) and returns the endpoint's answer; absent with `error` set when
  // the engine refuses the offer. `ssrcs` receives the primary SSRC of every sending section by
  // mid.
  std::optional<std::string> answerPublisher(uint64_t handle, const std::string& offer,
                                             std::map<std::string, uint32_t>& ssrcs,
                                             std::string* error);

  // What the subscriber handle's offers announce of its endpoint's transport (the endpoint is
  // made now when the handle has none): its ICE credentials, certificate fingerprint, SDES key
  // and candidates. Absent when the engine makes no endpoint.
  std::optional<sdp::Endpoint> subscriberTransport(uint64_t handle, bool sdes);
  // The same for a publisher handle whose client announces its side before it has any
  // description (the data-channel join): its endpoint is made now, before any offer.
  std::optional<sdp::Endpoint> publisherTransport(uint64_t handle, bool sdes);

  // Sets the whole current subscriber offer, written with the credentials the server announced,
  // as the handle's local description. An offer without any open section leaves the endpoint
  // as it is (there is nothing to negotiate).
  bool offerSubscriber(uint64_t handle, const std::string& wholeOffer, bool sdes,
                       std::string* error);
  // Applies the client's answer; a partial answer is merged by mid into the last whole one.
  bool answerSubscriber(uint64_t handle, const std::string& answer, bool partial,
                        std::string* error);

  // Makes the forwardings exactly `routes`: new ones start, missing ones stop.
  void setRoutes(const std::set<Route>& routes);
  std::set<Route> routes() const { return applied_; }

  // Receives, on the engine's signaling thread, what the clients of handles given to
  // signalOverDataChannels() send on their data channels: the handle, the channel's label and
  // the text.
  using TextHandler =
      std::function<void(uint64_t handle, const std::string& label, const std::string& text)>;
  void setTextHandler(TextHandler handler);
  // Receives, on the engine's signaling thread, the quality broadcasts of the other publishers,
  // read once on their way: the handle and the broadcast.
  using QualityHandler = std::function<void(uint64_t handle, const RTCQualityBroadcast& broadcast)>;
  void setQualityHandler(QualityHandler handler);
  // The handle's client signals over its data channels: what it sends goes to the text
  // handler, never on to subscribers. Nothing for a handle without an endpoint.
  void signalOverDataChannels(uint64_t handle);
  // Sends `text` to the handle's client on the channel with that label that the client opened;
  // it waits (the oldest of too many are dropped) until the client's channel is open.
  void sendText(uint64_t handle, const std::string& label, const std::string& text);

  // Closes the handle's endpoint; its forwardings go with it.
  void closeHandle(uint64_t handle);
  bool hasEndpoint(uint64_t handle) const;
  // RTP packets forwarded from the handle's client so far.
  uint64_t forwardedPackets(uint64_t handle) const;
  // Data-channel messages received from the handle's client so far, each counted once the
  // server has relayed or dropped it.
  uint64_t dataMessagesReceived(uint64_t handle) const;

 private:
  struct Endpoint;
  std::shared_ptr<Endpoint> endpointFor(uint64_t handle, bool subscriber, bool sdes);
  std::optional<sdp::Endpoint> transportOf(uint64_t handle, bool subscriber, bool sdes);
  void dropRoutesOf(uint64_t handle);
  // Tells the data-channel relay which subscribers receive which publisher, after `applied_`.
  void syncDataReceivers();

  struct Engine;
  std::unique_ptr<Engine> engine_;
  const std::string address_;
  std::map<uint64_t, std::shared_ptr<Endpoint>> endpoints_;
  std::set<Route> applied_;
};

}  // namespace roomserver
