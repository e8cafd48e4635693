// Feeds arbitrary request texts to the room logic: one request per input line, each on one of
// three connections chosen by the line's first byte, and the same text as what that
// connection's client sent on one of its data channels (chosen by the same byte). "$S", "$H", "$B"
// and "$R" in a line stand for the connection's latest session, publisher handle, subscriber handle
// and room ids, so that requests reach past the ownership checks. Every message the server sends
// must be writable as JSON: a stored value that is not would silence every later message carrying
// it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "tools/roomserver/data_channel_join.h"
#include "tools/roomserver/data_channel_side.h"
#include "tools/roomserver/room_core.h"

namespace {

constexpr size_t kMaxLines = 64;
constexpr uint64_t kConnections = 3;

struct Ids {
  uint64_t session = 0;
  uint64_t handle = 0;
  uint64_t subscriber = 0;
  uint64_t room = 0;
};

// A data-channel join answers with both handles at once.
void learnJoinedIds(Ids& ids, const Json::Value& message) {
  ids.session = platform::jsonUInt64(message, "session_id").value_or(0);
  const Json::Value* data = platform::jsonObject(message, "data");
  if (!data) return;
  ids.room = platform::jsonUInt64(*data, "roomId").value_or(0);
  const Json::Value* participants = platform::jsonArray(*data, "participants");
  if (!participants) return;
  for (const Json::Value& p : *participants) {
    auto handle = platform::jsonUInt64(p, "handleId").value_or(0);
    (platform::jsonString(p, "ptype") == "subscriber" ? ids.subscriber : ids.handle) = handle;
  }
}

void learnIds(Ids& ids, const Json::Value& message) {
  if (platform::jsonString(message, "janus") == "qrtc_joined") return learnJoinedIds(ids, message);
  if (platform::jsonString(message, "janus") != "setuped") return;
  const Json::Value* data = platform::jsonObject(message, "data");
  if (!data) return;
  auto handle = platform::jsonUInt64(*data, "handle_id").value_or(0);
  if (platform::jsonString(*data, "ptype") == "subscriber") {
    ids.subscriber = handle;
    return;
  }
  ids.session = platform::jsonUInt64(*data, "session_id").value_or(0);
  ids.handle = handle;
  ids.room = platform::jsonUInt64(*data, "room").value_or(0);
}

std::string withIds(std::string_view line, const Ids& ids) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '$' && i + 1 < line.size()) {
      char name = line[i + 1];
      uint64_t value = name == 'S'   ? ids.session
                       : name == 'H' ? ids.handle
                       : name == 'B' ? ids.subscriber
                       : name == 'R' ? ids.room
                                     : UINT64_MAX;
      if (value != UINT64_MAX) {
        out += std::to_string(value);
        ++i;
        continue;
      }
    }
    out.push_back(line[i]);
  }
  return out;
}

// Every line of a description is "x=value" and ends in CR LF: a fact of the client never
// breaks a line.
void checkLines(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) std::abort();
    std::string_view line = rest.substr(0, end);
    if (line.size() < 2 || line[1] != '=' || line.find_first_of("\r\n") != std::string_view::npos)
      std::abort();
    rest = rest.substr(end + 2);
  }
}

// The descriptions that a server with media writes from a data-channel join's facts.
void writeJoinTexts(const Json::Value& message) {
  if (platform::jsonString(message, "qrtc") != "qrtc_join") return;
  const Json::Value* body = platform::jsonObject(message, "body");
  if (!body) return;
  auto join = roomserver::qrtc::readJoin(*body, nullptr);
  if (!join) return;
  if (auto offer = roomserver::qrtc::publisherOffer(*join, 1)) checkLines(*offer);
  roomserver::sdp::Endpoint server;
  server.iceUfrag = "Sv1x";
  server.icePwd = "serversecretpassword0123";
  server.fingerprint = "sha-256 AB:CD";
  server.sdesKey = "c2VydmVyc2lkZWtleQ==";
  server.candidates = {"1 1 udp 2013266431 127.0.0.1 8610 typ host"};
  if (auto texts = roomserver::qrtc::subscriberTexts(*join, server, 1)) {
    checkLines(texts->offer);
    checkLines(texts->answer);
  }
}

// A data-channel signalling request read from the line is answered with a response that the
// client can read back.
void answerSignalText(const std::string& text) {
  auto request = roomserver::qrtc::readSignalRequest(text, nullptr);
  if (!request) return;
  std::vector<roomserver::qrtc::SignalOutcome> outcomes;
  for (const auto& stream : request->streams)
    outcomes.push_back({stream.mid, stream.type, stream.action, true});
  if (!platform::jsonParse(roomserver::qrtc::signalResponse(*request, outcomes))) std::abort();
}

const char* const kChannelLabels[] = {
    "QRTC_CLIENT_SIGNAL",          "QRTC_CLIENT_MESSAGE",     "QRTC_CLIENT_UNRELIABLE_MESSAGE",
    "QRTC_CLIENT_BROADCAST_EVENT", "QRTC_CLIENT_P2P_MESSAGE", "QRTC_CLIENT_P2P_EVENT"};

// A client's text for the others passes on as a text that its receivers can read.
void passClientText(const std::string& label, const std::string& text) {
  auto passed = roomserver::qrtc::readClientText(label, text, {7, 1234, "seven"}, nullptr);
  if (passed && !platform::jsonParse(passed->text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::setThreshold(platform::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<uint64_t, Ids> ids;
  roomserver::RoomCore::Options options;
  options.token = "t";
  options.seed = 1;
  roomserver::RoomCore core(options, [&](uint64_t connection, const Json::Value& message) {
    if (!platform::jsonCompact(message)) std::abort();
    learnIds(ids[connection], message);
  });
  for (uint64_t c = 1; c <= kConnections; ++c) {
    std::map<std::string, std::string> query = {{"token", "t"}};
    if (c == kConnections) query["compulsive"] = "true";
    core.connectionOpened(c, query, "127.0.0.1");
  }

  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto now = roomserver::SteadyTime() + std::chrono::seconds(1);
  for (size_t lines = 0; !input.empty() && lines < kMaxLines; ++lines) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    uint64_t connection = 1 + static_cast<uint8_t>(line[0]) % kConnections;
    std::string text = withIds(line.substr(1), ids[connection]);
    answerSignalText(text);
    const uint8_t choice = static_cast<uint8_t>(line[0]);
    const std::string label = kChannelLabels[(choice / kConnections) % std::size(kChannelLabels)];
    passClientText(label, text);
    const Ids& own = ids[connection];
    core.handleDataChannelText(choice & 0x80 ? own.subscriber : own.handle, label, text, now);
    if (auto message = platform::jsonParse(text)) {
      writeJoinTexts(*message);
      core.handleMessage(connection, *message, now);
    } else {
      core.handleUnparsable(connection);
    }
    now += std::chrono::milliseconds(static_cast<uint8_t>(line[0]));
  }
  core.expireSessions(now + std::chrono::minutes(5));
  return 0;
}
