#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/roomserver/media_relay.h"
#include "tools/roomserver/sdp_texts.h"

// The room logic of the room server, without any transport: connections are numbers, and
// every message the server sends goes out through the send function. One thread uses it.
namespace roomserver {

// Error codes of the server. Envelope errors come as {"janus": "error", "error": {"code",
// "reason"}}; plug-in errors as an "event" whose plugin data holds "error_code" and "error".
namespace codes {
inline constexpr int kUnauthorized = 403;       // wrong or missing token
inline constexpr int kInvalidText = 453;        // a key or string is not valid Unicode
inline constexpr int kInvalidJson = 454;        // text is not JSON
inline constexpr int kInvalidJsonObject = 455;  // JSON is not an object / wrong type
inline constexpr int kMissingMandatoryElement = 456;
inline constexpr int kUnknownRequest = 457;
inline constexpr int kSessionNotFound = 458;  // unknown, or another connection's session
inline constexpr int kHandleNotFound = 459;   // unknown, or not a handle of that session
inline constexpr int kPluginNotFound = 460;
inline constexpr int kKickedOut = 480;        // "User is kick out"
inline constexpr int kRoomDisbanded = 481;    // "Room is disbanded"
inline constexpr int kReplyNotWritten = 490;  // a reply could not be written as JSON
// Plug-in ("error_code") values.
inline constexpr int kInvalidRequest = 423;
inline constexpr int kNotInRoom = 424;
inline constexpr int kAlreadyJoined = 425;
inline constexpr int kNoSuchRoom = 426;
inline constexpr int kNoSuchUser = 428;
inline constexpr int kMissingElement = 429;
inline constexpr int kInvalidElement = 430;
inline constexpr int kUnauthorizedPlugin = 433;
inline constexpr int kNotPublished = 435;
inline constexpr int kUserIdExists = 436;
inline constexpr int kInvalidSdp = 437;
inline constexpr int kNothingToSubscribe = 470;
inline constexpr int kNothingToUnsubscribe = 471;
}  // namespace codes

using SteadyTime = std::chrono::steady_clock::time_point;

class RoomCore {
 public:
  using SendFunction = std::function<void(uint64_t connection, const Json::Value& message)>;

  struct Options {
    std::string token;
    std::chrono::milliseconds sessionTimeout{60000};
    uint64_t seed = 0;  // 0: seeded from the system
    MediaMode media = MediaMode::FixedSdp;
    platform::rtc::PacketNetworkSettings mediaNetwork;
    // Runs a task on the thread that uses the core. With media, what data-channel clients send
    // on their data channels comes through it; without it their data channels go unserved.
    std::function<void(std::function<void()>)> post;
    // The time that session time-outs count in; the steady clock when unset.
    std::function<SteadyTime()> now;
  };

  RoomCore(Options options, SendFunction send);
  ~RoomCore();

  // `query` holds the decoded query parameters of the connection's request target.
  void connectionOpened(uint64_t connection, std::map<std::string, std::string> query,
                        std::string remoteAddress);
  // Ends every session of the connection as if it had left; nothing is sent to it.
  void connectionClosed(uint64_t connection);
  // One received message (already parsed; a non-object is answered with an error).
  void handleMessage(uint64_t connection, const Json::Value& message, SteadyTime now);
  // Answers text that is not JSON.
  void handleUnparsable(uint64_t connection);
  // One text that the client of `handle` sent on its data channel `label` (engine mode): any
  // text of a client that signals over its data channels, a quality broadcast of one that
  // does not.
  void handleDataChannelText(uint64_t handle, const std::string& label, const std::string& text,
                             SteadyTime now);
  // Times out the sessions that have been silent for longer than the session time-out.
  void expireSessions(SteadyTime now);
  // The options' time, or the steady clock's.
  SteadyTime now() const;

  // Introspection for tests and the program.
  std::optional<uint64_t> connectionOfUser(const std::string& roomName, int64_t userId) const;
  std::optional<uint64_t> sessionOfUser(const std::string& roomName, int64_t userId) const;
  // The user's publisher and subscriber handles (0 when it has none).
  std::optional<std::pair<uint64_t, uint64_t>> handlesOfUser(const std::string& roomName,
                                                             int64_t userId) const;
  // Whether a publisher log-in has succeeded on the connection (it may have left since).
  bool hasLoggedIn(uint64_t connection) const;
  size_t sessionCount() const;
  std::vector<int64_t> roomUsers(const std::string& roomName) const;
  // Engine mode: the forwardings that run now, and the RTP packets forwarded from a user's
  // publisher connection (0 in fixed-text mode or for unknown users).
  std::set<MediaRelay::Route> mediaRoutes() const;
  uint64_t forwardedPackets(const std::string& roomName, int64_t userId) const;
  uint64_t dataMessagesReceived(const std::string& roomName, int64_t userId, bool subscriber) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The kind under which a request is recorded and scripted: the body's "request" for plug-in
// messages ("configure", "subscribe", ...), otherwise the "janus" kind ("setup", "keepalive",
// ...); "qrtc" messages by their "qrtc" kind. Empty when the message names none.
std::string requestKind(const Json::Value& message);

}  // namespace roomserver
