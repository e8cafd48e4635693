/*
 * Helpers for data channel tests: some mask the part of a request text that varies, some build the
 * compressed events a server sends, and a recorder turns engine callbacks into lines of text. A
 * transaction id is found by plain text search, not by a JSON parser, so the exact spelling of the
 * key matters. An incoming event is deflated, then written as base64, then wrapped in JSON. The
 * recorder's callbacks hold its address, so it must stay in place and outlive every call the
 * engine makes through them.
 */
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "native/rtc_datachannel_handler.h"
#include "platform/foundation/rtc_base64.h"

namespace dctest {

struct SentText {
  DataChannelDirection direction;
  MessageType type;
  std::string text;
};

// The match includes the colon and the opening quote without spaces, so a text with a space after
// the colon counts as having no id.
constexpr std::string_view kTransactionKey = "\"transaction\":\"";

// The transaction id a request text carries; empty when it has none.
inline std::string transactionOf(const std::string& text) {
  size_t at = text.find(kTransactionKey);
  if (at == std::string::npos) return std::string();
  size_t start = at + kTransactionKey.size();
  size_t end = text.find('"', start);
  // Without a closing quote `end` is npos, and npos - start is still at least the remaining
  // length, so substr returns the rest of the text.
  return text.substr(start, end - start);
}

// The text with its transaction id replaced, so that texts compare byte for byte.
inline std::string maskedTransaction(std::string text) {
  std::string id = transactionOf(text);
  // An empty id covers both a missing key, where find would give npos, and an empty value. An id
  // of "ab12" becomes "*"; only the first transaction in the text is replaced.
  if (!id.empty())
    text.replace(text.find(kTransactionKey) + kTransactionKey.size(), id.size(), "*");
  return text;
}

// compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
// overwrites `length` with the size it wrote, and the resize cuts the unused tail. The result is a
// zlib stream with header and checksum, not raw deflate data.
inline std::string deflated(std::string_view text, int level = Z_DEFAULT_COMPRESSION) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  int result = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                         reinterpret_cast<const Bytef*>(text.data()),
                         static_cast<uLong>(text.size()), level);
  // A failure here marks the test failed but does not stop it.
  EXPECT_EQ(Z_OK, result);
  out.resize(length);
  return out;
}

inline std::string base64(std::string_view bytes) {
  return RTCBase64StringEncoder::base64EncodeString(bytes);
}

// A room event from the server, carried compressed.
inline std::string compressedBroadcast(std::string_view event) {
  return R"({"type":"QRTC_SERVER_BROADCAST_EVENT","compressed":true,"data":")" +
         base64(deflated(event)) + "\"}";
}

// Every event slot of an engine, each recorded as one line of text, so that a table of cases
// can name the record it expects.
class EventRecorder {
 public:
  // Works with any type that has these setters. Each setter is given a lambda that formats its
  // argument at once, so nothing recorded refers to the engine's data later.
  template <typename Engine>
  void bind(Engine& engine) {
    engine.SetOnQRTCUpCallback([this](const QRTCUpInfo& i) {
      add("qrtcup handle=" + n(i.handleId) + " ip=" + i.clientUdpIp);
    });
    engine.SetOnPublisherMediaStateCallback([this](const MediaStateInfo& i) {
      add("media handle=" + n(i.handleId) + " mid=" + i.mid + " type=" + i.type +
          " active=" + b(i.active));
    });
    engine.SetOnSlowLinkCallback([this](const SlowLinkInfo& i) {
      add("slowlink handle=" + n(i.handleId) + " uplink=" + b(i.uplink) + " mid=" + i.mid +
          " type=" + i.type + " nacks=" + n(i.nacks));
    });
    engine.SetOnFeedInfoCallback([this](const FeedInfo& i) {
      add("feedinfo handle=" + n(i.handleId) + " mid=" + i.mid + " type=" + i.type +
          " feed=" + n(i.feedId) + " feedMid=" + i.feedMid);
    });
    engine.SetOnPublisherListCallback([this](std::vector<PublisherInfo> list) {
      // An empty list still leaves a record, the bare word "publishers".
      std::string line = "publishers";
      for (const PublisherInfo& p : list) line += " " + publisher(p);
      add(line);
    });
    engine.SetOnAudioLevelsCallback([this](std::vector<AudioLevel> list) {
      std::string line = "talking";
      for (const AudioLevel& l : list) {
        // User 7 at level 30 with order 1 adds " 7:30:1".
        line += " " + n(l.userId) + ":" + n(l.level) + ":" + n(l.order);
      }
      add(line);
    });
    engine.SetOnRemoteUserPublishStreamCallback(
        [this](const PublisherInfo& p) { add("published " + publisher(p)); });
    engine.SetOnRemoteUserLeavedCallback([this](uint64_t id) { add("leaved " + n(id)); });
    engine.SetOnRemoteUserJoinedCallback(
        [this](const PublisherInfo& p) { add("joined " + publisher(p)); });
    engine.SetOnUserEventCallback([this](const UserEvent& e) {
      add("user event " + n(e.type) + " user=" + n(e.userId) + " nick=" + e.nickname +
          streams(e.streams));
    });
    engine.SetOnUserBroadcastStateCallback([this](const UserState& s) {
      add("user state user=" + n(s.userId) + " nick=" + s.nickname + " attr=" + s.attribute +
          " info=" + s.broadcastInfo + streams(s.streams));
    });
    engine.SetOnUserCustomMessageCallback([this](const UserCustomMessage& m) {
      add("message from=" + n(m.fromUserId) + " to=" + n(m.toUserId) + " text=" + m.message +
          " broadcast=" + b(m.broadcast) + " reliable=" + b(m.reliable));
    });
  }

  const std::vector<std::string>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  template <typename T>
  static std::string n(T value) {
    // Small integer types are promoted to int, so a uint8_t of 5 gives "5" and not a control
    // character.
    return std::to_string(value);
  }
  static std::string b(bool value) { return value ? "1" : "0"; }
  static std::string publisher(const PublisherInfo& p) {
    std::string out = "{" + n(p.userId) + " nick=" + p.nickName + " attr=" + p.attribute +
                      " display=" + p.display;
    for (const PublisherStream& s : p.streams) {
      out += " " + s.type + "/" + s.mid + "/" + b(s.streaming);
    }
    return out + "}";
  }
  static std::string streams(const std::vector<ConfiguredPublishStreamInfo>& list) {
    std::string out;
    for (const ConfiguredPublishStreamInfo& s : list) {
      out += " " + n(s.streamType) + "/" + s.mid + "/" + b(s.sending) + "/" + s.method;
    }
    return out;
  }
  // No lock is taken, so events() must not be read while a callback may still run on another
  // thread.
  void add(std::string line) { events_.push_back(std::move(line)); }

  std::vector<std::string> events_;
};

}  // namespace dctest
