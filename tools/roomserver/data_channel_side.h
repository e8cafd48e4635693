#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The requests that data-channel clients send on their "QRTC_CLIENT_SIGNAL" channels, and the
// responses that the server writes back on the same channel, matched by transaction.
namespace roomserver::qrtc {

// The label of the channel that carries them, which is also the type of their texts.
inline constexpr char kClientSignal[] = "QRTC_CLIENT_SIGNAL";

// One stream that a request names. Which members carry meaning depends on the request:
// "configure" of a publisher sets `sending`, of a subscriber `receive`; "pause_resume" sets
// `pause`; "update_streams" names the feed stream to receive on `mid`.
struct SignalStream {
  std::string mid;
  std::string type;  // "audio" or "video"
  bool sending = false;
  bool receive = false;
  bool pause = false;
  std::string action;
  int64_t mindex = 0;
  uint64_t feedId = 0;
  std::string feedMid;
};

struct SignalRequest {
  std::string request;  // "configure", "pause_resume", "update_streams" or "unsubscribe"
  std::string transaction;
  uint64_t handleId = 0;
  // Every stream of the request; those of "update_streams" in feed order.
  std::vector<SignalStream> streams;
};

// Streams beyond this many in one request are refused rather than served one by one.
constexpr size_t kMaxSignalStreams = 256;

// Reads one received text. Absent, with `error` naming what is wrong, when the text is not a
// signalling request the server serves: not a JSON object of that type, an unknown request, a
// missing transaction or handle, a value of the wrong type, or too many streams.
std::optional<SignalRequest> readSignalRequest(std::string_view text, std::string* error);

// The outcome of one stream of a request.
struct SignalOutcome {
  std::string mid;
  std::string type;
  std::string action;  // "update_streams" only
  bool success = false;
};

// The response text to `request`, on the handle it came from, ending with a line feed.
std::string signalResponse(const SignalRequest& request,
                           const std::vector<SignalOutcome>& outcomes);

// ---- what the server tells data-channel clients ----------------------------------------------

// The envelope types of the server's own texts.
inline constexpr char kServerBroadcast[] = "QRTC_SERVER_BROADCAST_EVENT";
inline constexpr char kServerP2P[] = "QRTC_SERVER_P2P_EVENT";

// Room events whose text is longer than this go compressed.
constexpr size_t kCompressRoomEventsAbove = 1024;

// One stream of a user in the room, as room events describe it.
struct RoomStream {
  std::string mid;
  std::string type;  // "audio", "video" or "data"
  bool connected = true;
};

struct RoomUser {
  int64_t userId = 0;
  std::string display;
  std::string attribute;
  std::vector<RoomStream> streams;
};

// Room events, as the objects that roomEventText() sends.
Json::Value publishersEvent(const std::vector<RoomUser>& publishers);
Json::Value joinedEvent(const RoomUser& user);
// One per audio or video stream of `user`.
std::vector<Json::Value> publishedEvents(const RoomUser& user);
Json::Value leavedEvent(int64_t userId);

// A room event as one text; one longer than `compressAbove` carries the Base64 text of a zlib
// stream of the event's JSON text in place of the event, marked "compressed". Absent when the
// event cannot be written.
std::optional<std::string> roomEventText(const Json::Value& event,
                                         size_t compressAbove = kCompressRoomEventsAbove);

// A server event for one client: "qrtcup", with the client's address as the server sees it.
std::optional<std::string> qrtcUpText(uint64_t handleId, const std::string& clientAddress);
// The server event that tells a client which publisher's stream a section now carries.
std::optional<std::string> feedInfoText(uint64_t handleId, const std::string& mid,
                                        const std::string& type, const std::string& feedMid,
                                        int64_t feedId);

// ---- what clients send to each other ---------------------------------------------------------

// A text that a client sent on one of its data channels for others in the room: its user
// events, stream states and user messages. The server passes it on with the sender named as
// the sending session's user, whatever the text claims.
struct ClientText {
  std::string label;
  // Set for texts to one user (the "P2P" channels).
  std::optional<int64_t> to;
  // A user message's text, for receivers that take messages in another form.
  std::optional<std::string> userMessage;
  // The text to pass on, ending with a line feed.
  std::string text;
};

// Who sent a client's text, as the server knows it: the fields that say so in the text are
// rewritten to these, whatever the client wrote.
struct ClientTextSender {
  int64_t userId = 0;
  uint64_t roomId = 0;
  std::string display;
};

// Reads a text that arrived on the channel `label` from `sender`. Absent, with `error` set, when
// the channel is not one that clients use for each other, when the text is not a JSON object
// whose type is that label, or when it names no receiver where it must.
std::optional<ClientText> readClientText(const std::string& label, std::string_view text,
                                         const ClientTextSender& sender, std::string* error);

// A user message as a data-channel client receives it: to the room (`to` 0) or to one user.
std::optional<std::string> userMessageText(int64_t from, int64_t to, const std::string& message);

}  // namespace roomserver::qrtc
