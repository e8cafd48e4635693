#pragma once

// The local room server: a WebSocket server (sub-protocol "janus-protocol") that keeps rooms,
// sessions and handles of the video-room protocol, for development and for tests.
//
// Server-side choices (where the client's wire format leaves them open):
// - Token. The publisher log-in carries no token; the token comes from the "token" query
//   parameter of the WebSocket URL. The subscriber log-in names it in its body ("token"),
//   falling back to the URL. A token that differs from the configured one (compared in
//   constant time, never logged) is refused with {"janus": "error", "error": {"code": 403}}
//   and nothing is created. The default token is kDevelopmentToken; set another one with
//   RoomServerOptions::token or the program's --token flag.
// - Ownership. A request's "session_id" must name a session created on the same connection
//   (else error 458), its "handle_id" a handle of that session (else 459), and a body "room"
//   the session's room (else plug-in error 426). Message senders, attribute owners and so on
//   are always the session's own user, whatever the body's "id" says. The subscriber log-in
//   carries no session id: it belongs to the publisher session of the same user and room on
//   the same connection (else 458).
// - Replies. Envelope errors: {"janus": "error", "transaction", "session_id", "error":
//   {"code", "reason"}}. Plug-in answers and errors: {"janus": "event", "transaction",
//   "session_id", "sender": handle, "plugindata": {"plugin": "janus.plugin.videoroom",
//   "data": {"videoroom": ..., ...}}}; an error's data holds "error_code" and "error".
//   Only "keepalive" (alone), the publish "configure", "start" and "leave" are acknowledged
//   with an "ack" before their event; every other plug-in request gets its event only, so a
//   success or error handler on the client sees the real outcome. "destroy" gets "success".
// - Text. A request holding a key or a string that is not valid Unicode (a lone surrogate
//   escape such as "\udc00") is refused with error 453 and nothing of it is kept; raw bytes
//   that are not UTF-8 in a text frame end the connection with 1007 before that. A message
//   the server cannot write as JSON is not sent but logged, and when it answers the request
//   being handled, that request gets error 490 ("Reply could not be written") in its place.
// - Log-in. Rooms are keyed by ("app_id", "room_name") and get numeric ids from 1234 up;
//   session and handle ids are random below 2^52. A second log-in of a user id that is in the
//   room is refused with 436, unless the URL says "compulsive=true": then the earlier session
//   is told "User is kick out" and removed. The joining user gets "setuped" with the room's
//   current "publishers", then a "sessionevent" whose "userevent" lists the room's other
//   "users"; the others get "userevent" {"joined", "display"}.
// - Subscriptions. One subscriber handle per session. Subscriber mids are "0", "1", ... in
//   order of subscription and never reused; a removed stream leaves an inactive section.
//   Audio and video streams get a section each; all data streams share one application
//   section. The log-in offer is whole; later offers are partial (only the sections that
//   changed, with "partial": true in the jsep) when the publisher log-in asked for
//   "partialsdp", whole otherwise. Their "streams" list the added (or removed) streams.
//   "subscribe" without feeds: 429; with nothing new to add: 470; "unsubscribe" without
//   feeds: 429; with nothing to remove: 471. A publisher's departure does not touch the
//   others' subscriptions: their clients unsubscribe.
// - Announcements (all "sessionevent"): a first publish sends "publisherevent" with
//   "publishers"; a republish with other streams sends "streamevent" with "added" and
//   "removed"; "unpublish" sends "publisherevent" {"unpublished": {"id"}}; a user who leaves
//   (leave, destroy, time-out, kick-out, closed connection) is announced first as
//   "publisherevent" {"leaving": {"id"}} when it has published, then as "userevent"
//   {"leaving", "display", "attribute"}. The media path of each handle is reported once with
//   "webrtcup" (after the first publish answer and after the first "start").
// - Messages and administration: "senddata" reaches the target (or, with "to" 0, every other
//   user) as "recvdata" {"from", "to", "data", "internal"}. So do the quality broadcasts
//   ({"type": 1, "version", "userid", "txquality", "rxquality"}) that a user sends on its
//   publisher connection's data channels: written again from their grades, as "recvdata" from
//   that user to 0 to the others in default mode, never relayed raw; a broadcast whose "userid"
//   is not the sender's or whose grades are out of 0 to 5 is dropped. "forwardconfigure" is
//   announced to every user as "forwardconfigure" {"self", "id", "audio", "video", "data"};
//   "kickoutuser" sends the target {"janus": "error", "error": {"code": 480, "reason":
//   "User is kick out"}} and the others "userkickout" {"id"} and the leave notices;
//   "disbandroom" sends every member, the requester too, "Room is disbanded" (481) and ends
//   their sessions. "startbypass" answers with "bypass_event" {"bypassStatus": "success" or,
//   without a URL, "failure", "level"}. Media relays need "dest_token" to be the configured
//   token (else 433); stopping a relay that does not run succeeds.
// - Data-channel mode ("qrtc_join"). The join logs the user in with both handles and publishes
//   the streams it announces; each participant of "qrtc_joined" names its own endpoint's
//   address and port ("mediaserver"). From then on the user's WebSocket carries only its own
//   replies (keep-alive, "leave", "destroy", bypass) and the server's "error" and "timeout";
//   everything else travels on the data channels that its client opened (engine mode only).
//   Requests on a connection's "QRTC_CLIENT_SIGNAL" channel must name that connection's handle
//   (else every stream of the response fails) and are answered there by transaction:
//   "update_streams" routes a publisher's stream onto one of the sections that the join
//   prepared, "unsubscribe" and a receive "configure" stop it, a publisher's "configure" and
//   "pause_resume" pause or resume its own streams. A join whose "subscribeMode" is "auto"
//   ("audio_auto") has the server route every stream (every audio stream) of the others onto
//   free prepared sections itself, each announced with "feedInfo". The server's notices go on
//   the same channels: "qrtcup" on the publisher's; room events ("publishers" on arrival,
//   "joined", "published" per stream, "leaved") and "feedInfo" on the subscriber's, room events
//   compressed (Base64 of a zlib stream) when longer than 1 KiB. What a client sends on its other
//   channels for the room or one user (user events, stream states, messages) goes on to the others
//   under the sender's own id, never as a server event: to data-channel users on their subscriber
//   connection, to users in default mode as "recvdata" (user messages only); default-mode users'
//   "senddata" reaches data-channel users as user messages.
// - Keep-alive. Every accepted request of a session refreshes it; a session silent for
//   longer than the session time-out gets {"janus": "timeout"} and ends. Closing the
//   connection ends its sessions at once.
// - Connections. At most RoomServerOptions::maxConnections are open at once; one more is
//   closed as soon as it is accepted. A connection on which no publisher log-in has
//   succeeded within RoomServerOptions::loginTimeout of its upgrade is closed (code 1008,
//   "log-in time-out"). A failed accept (descriptors exhausted, for example) is logged and
//   tried again after a short back-off.
// - Media. RoomServerOptions::media chooses. Engine mode: every publisher handle has a server
//   endpoint of the loopback engine that answers the client's offer with its own answer, and
//   every subscriber handle one that takes the server's offer (whole, even when the client is
//   sent only a part) as its local description and the client's "start" answer (a partial one
//   merged by mid into the last whole answer) as its remote one. A publisher offer or a
//   subscriber answer that the engine refuses is answered with 437. The RTP of each published audio
//   and video stream is forwarded to every subscriber section that receives it, under the SSRC that
//   section's offer announced; it stops with "unsubscribe", a receive-switch "configure" with
//   "receive" false, "unpublish", a republish without the stream and the publisher's departure. A
//   republish from another client connection (other ICE credentials) gets a new endpoint. Data
//   channels end at the endpoints. A user's endpoints close when the user leaves. Fixed-text mode
//   (the library's default, for signalling tests): answers and offers are the texts of sdp_texts.h
//   and no media flows.

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/packet_network.h"
#include "source/kcp_proxy_server.h"
#include "tools/roomserver/media_relay.h"

namespace roomserver {

// The development token that a server started without one accepts.
inline constexpr const char* kDevelopmentToken = "roomserver-dev-token";
inline constexpr const char* kSubProtocol = "janus-protocol";

struct RoomServerOptions {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  std::string token = kDevelopmentToken;
  // Both set: the server speaks wss:// with this PEM certificate chain and key.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::chrono::milliseconds sessionTimeout{60000};
  // The time that session time-outs count in; the steady clock when unset. A test sets its own
  // to move the server's time itself instead of waiting for it.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds loginTimeout{10000};
  size_t maxConnections = 4096;
  size_t maxMessageBytes = 1 << 20;
  // Keep what was received and sent for the record queries below, for tests that read them;
  // a server that only serves calls keeps nothing per message.
  bool keepRecords = false;
  MediaMode media = MediaMode::FixedSdp;
  // Where engine-mode media flows: the in-process simulated network (for tests that run the
  // server in-process) or UDP on the given address and port range.
  platform::rtc::PacketNetworkSettings mediaNetwork;
  // Set: KCP over UDP on this port (0: any free one) in front of the WebSocket port, for
  // clients that reach the server through the TCP-over-KCP tunnel.
  std::optional<uint16_t> kcpPort;
  platform::KcpSessionLimits kcpLimits;
};

// One text frame as the server received it.
struct ReceivedRequest {
  uint64_t connection = 0;
  std::string kind;         // requestKind(): "setup", "keepalive", "configure", ...
  std::string transaction;  // empty when absent
  Json::Value message;      // null when the text was not JSON
  std::string text;
};

// What the server does instead of (or before) its own handling of a request.
struct ScriptedResponse {
  enum class Then { Nothing, Close, Reset };
  // Sent in order. "transaction", "session_id" and (for "event") "sender" are taken from the
  // request where a message lacks them.
  std::vector<Json::Value> messages;
  bool passThrough = false;  // also run the normal handling, after the messages
  Then then = Then::Nothing;
  int closeCode = 1000;
  std::string closeReason;

  static ScriptedResponse reply(Json::Value message);
  // {"janus": "error", "error": {"code", "reason"}}
  static ScriptedResponse error(int code, std::string reason);
  // A plug-in "event" whose data holds "error_code" and "error".
  static ScriptedResponse pluginError(int code, std::string text);
  static ScriptedResponse drop();
  static ScriptedResponse close(int code = 1000, std::string reason = "");
  static ScriptedResponse reset();
};

class RoomServer {
 public:
  using RequestHook = std::function<std::optional<ScriptedResponse>(const ReceivedRequest&)>;

  RoomServer();
  ~RoomServer();
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  // Binds and starts serving on the server's own I/O thread; the bound port, or absent when
  // the address, port or TLS files cannot be used (logged).
  std::optional<uint16_t> start(const RoomServerOptions& options);
  // Drops every connection and stops the thread. Also done by the destructor.
  void stop();
  uint16_t port() const;
  // The UDP port of the KCP side; 0 when it is not running.
  uint16_t kcpPort() const;
  // "ws://127.0.0.1:<port>/janus" (or wss://).
  std::string url() const;

  // ---- scripting (callable from any thread) ------------------------------------------------
  // The next `times` requests of `kind` (every one when negative) get `response`.
  void script(const std::string& kind, ScriptedResponse response, int times = 1);
  // Asked first for every request, on the server's thread (the queries below work there too).
  void setRequestHook(RequestHook hook);
  void clearScripts();

  // ---- connections ---------------------------------------------------------------------------
  // Open connections, by id in order of acceptance.
  std::vector<uint64_t> connections() const;
  std::optional<uint64_t> connectionOfUser(const std::string& roomName, int64_t userId) const;
  // The user's publisher and subscriber handles (0 when it has none).
  std::optional<std::pair<uint64_t, uint64_t>> handlesOfUser(const std::string& roomName,
                                                             int64_t userId) const;
  // Sends a message of the test's making ("hangup", "media", "timeout", events, ...).
  void send(uint64_t connection, const Json::Value& message);
  void sendText(uint64_t connection, const std::string& text);
  // A clean WebSocket close, after what is queued.
  void closeConnection(uint64_t connection, int code = 1000, const std::string& reason = "");
  // Aborts the TCP connection (the peer sees a reset).
  void resetConnection(uint64_t connection);
  // Closes the listening socket, so that the next connect is refused; open connections stay.
  void stopListening();
  // Listens again on the same port.
  bool resumeListening();

  // ---- records of the current run (empty unless RoomServerOptions::keepRecords) ---------------
  // The latest 20000 requests of every connection, 64 MB at most (each counted twice its text),
  // and the latest 20000 messages sent on each open connection, 16 MB at most (their text);
  // a connection's sent messages go when it ends, its requests stay until newer ones push
  // them out.
  std::vector<ReceivedRequest> requests(uint64_t connection) const;
  std::vector<ReceivedRequest> allRequests() const;
  std::vector<ReceivedRequest> requestsOfKind(const std::string& kind) const;
  // What the server sent on an open connection, in order.
  std::vector<Json::Value> sentMessages(uint64_t connection) const;
  // Waits until the predicate holds or the timeout passes; returns its last value.
  bool waitFor(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForRequests(const std::string& kind, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  size_t sessionCount() const;
  std::vector<int64_t> roomUsers(const std::string& roomName) const;
  // Engine mode: the media forwardings that run now (by handle and SSRC), and the RTP packets
  // forwarded so far from a user's publisher connection.
  std::set<MediaRelay::Route> mediaRoutes() const;
  uint64_t forwardedPackets(const std::string& roomName, int64_t userId) const;
  // Data-channel messages received from a user's publisher (or subscriber) connection so far,
  // each counted once the server has relayed or dropped it.
  uint64_t dataMessagesReceived(const std::string& roomName, int64_t userId,
                                bool subscriber = false) const;

 private:
  bool startKcp(uint16_t udpPort);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace roomserver
