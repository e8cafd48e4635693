#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Values and records of the signalling protocol carried over the data channels. Strings are
// byte strings (UTF-8 as the peers write them); lists are ordered.

// Which peer connection carries an outgoing text.
enum DataChannelDirection : int32_t {
  PublisherPeer = 0,
  SubscriberPeer = 1,
};

// The kind of an outgoing text: the index of the publisher data channel that carries it.
enum MessageType : int32_t {
  ClientP2PMessage = 0,
  ClientMessage = 1,
  ClientUnreliableMessage = 2,
  ClientBroadcastEvent = 3,
  ClientSignal = 4,
  ClientP2PEvent = 5,
};

// Any 32-bit value may arrive from a caller; only the named ones have a text form.
enum SignalStreamType : int32_t {
  SignalStreamAudio = 0,
  SignalStreamVideo = 1,
};

enum UserEventType : int32_t {
  UserEventJoined = 0,
  UserEventLeaved = 1,
  UserEventPublished = 2,
  UserEventUnpublished = 3,
};

// "audio", "video", or the empty string for any other value.
std::string StreamTypeToString(SignalStreamType type);
// 0 for "audio", 1 for every other text.
SignalStreamType StreamTypeFromString(const std::string& text);
// "joined", "leaved", "published", "unpublished", or the empty string for any other value.
std::string UserEventTypeToString(UserEventType type);

struct ConfiguredPublishStreamInfo {
  SignalStreamType streamType = SignalStreamAudio;
  std::string mid;
  bool sending = false;
  std::string method;
};

struct ConfiguredStreamInfo {
  SignalStreamType streamType = SignalStreamAudio;
  uint64_t userId = 0;  // not written to the wire
  std::string mid;
  bool receive = false;
};

struct SubscribeFeedStream {
  SignalStreamType streamType = SignalStreamAudio;
  std::string feedMid;
  std::string mid;
  int32_t midIndex = 0;
};

struct SubscribeFeed {
  uint64_t feedId = 0;
  std::vector<SubscribeFeedStream> streams;
};

struct UserEvent {
  UserEventType type = UserEventJoined;
  uint64_t userId = 0;
  std::string nickname;
  std::vector<ConfiguredPublishStreamInfo> streams;
};

struct UserState {
  uint64_t userId = 0;
  std::string nickname;
  std::string attribute;
  std::string broadcastInfo;
  std::vector<ConfiguredPublishStreamInfo> streams;
};

struct UserCustomMessage {
  uint64_t fromUserId = 0;
  uint64_t toUserId = 0;  // 0: the whole room
  std::string message;
  bool broadcast = false;
  bool reliable = false;
};

struct SignalStreamResponse {
  std::string mid;
  bool success = false;
  std::string action;
  std::string type;  // as the server wrote it
};

struct SignalResponse {
  uint64_t handleId = 0;
  std::vector<SignalStreamResponse> streams;
};

struct RoomBaseData {
  uint64_t userId = 0;
  uint64_t roomId = 0;
  uint64_t publisherHandleId = 0;
  uint64_t subscriberHandleId = 0;
};

// Received events.

struct QRTCUpInfo {
  uint64_t handleId = 0;
  std::string clientUdpIp;
};

struct MediaStateInfo {
  std::string mid;
  uint64_t handleId = 0;
  std::string type;
  bool active = false;
};

struct SlowLinkInfo {
  uint64_t handleId = 0;
  bool uplink = false;
  std::string mid;
  std::string type;
  int32_t nacks = 0;
};

struct FeedInfo {
  uint64_t handleId = 0;
  std::string mid;
  std::string type;
  // The publisher's user id: 64-bit like every other user id, so that ids of 2^31 and more
  // reach the right user.
  uint64_t feedId = 0;
  std::string feedMid;
};

struct PublisherStream {
  std::string type;
  std::string mid;
  bool streaming = false;
};

struct PublisherInfo {
  uint64_t userId = 0;
  std::string nickName;
  std::string attribute;
  std::string display;
  std::vector<PublisherStream> streams;
};

struct AudioLevel {
  uint64_t userId = 0;
  int32_t level = 0;
  int32_t order = 0;
};
