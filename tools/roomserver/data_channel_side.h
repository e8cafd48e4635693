#pragma once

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

}  // namespace roomserver::qrtc
