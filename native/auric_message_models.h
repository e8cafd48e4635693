/*
 * Holds plain value records with public members and no validation, so whatever one side stores is
 * what the other reads. Integers start at 0, flags at false, and strings and lists as absent. An
 * absent list stays distinct from a present but empty one, so test the optional before iterating.
 * Larger records own vectors of smaller ones by value, as a publisher owns its streams, so copying
 * a record copies everything below it.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The model records through which the data-channel session talks to the message bridge. An
// absent string or list is std::nullopt; the bridge takes an absent string as the empty one.

struct NSPublisherStream {
  NSPublisherStream() = default;
  // Arguments arrive by value and are moved in, so a caller that passes a temporary pays for no
  // string copy. Inside the parentheses the names mean the parameters, which hide the members.
  NSPublisherStream(std::optional<std::string> type, std::optional<std::string> mid, bool streaming)
      : type(std::move(type)), mid(std::move(mid)), streaming(streaming) {}

  std::optional<std::string> type;
  std::optional<std::string> mid;
  bool streaming = false;
};

struct NSPublisherInfo {
  NSPublisherInfo() = default;
  NSPublisherInfo(int64_t userId, std::optional<std::string> nickName,
                  std::optional<std::string> attribute, std::optional<std::string> display,
                  std::optional<std::vector<NSPublisherStream>> streams)
      : userId(userId),
        nickName(std::move(nickName)),
        attribute(std::move(attribute)),
        display(std::move(display)),
        streams(std::move(streams)) {}

  int64_t userId = 0;
  std::optional<std::string> nickName;
  std::optional<std::string> attribute;
  std::optional<std::string> display;
  std::optional<std::vector<NSPublisherStream>> streams;
};

struct NSConfiguredPublishStreamInfo {
  NSConfiguredPublishStreamInfo() = default;
  NSConfiguredPublishStreamInfo(int64_t streamType, std::optional<std::string> mid, bool sending,
                                std::optional<std::string> method)
      : streamType(streamType), mid(std::move(mid)), sending(sending), method(std::move(method)) {}

  int64_t streamType = 0;  // 0 audio, 1 video
  std::optional<std::string> mid;
  bool sending = false;
  std::optional<std::string> method;
};

struct NSAudioLevel {
  NSAudioLevel() = default;
  // Three integers of one type stand side by side, so swapped arguments still compile: (7, 40, 0)
  // is user 7, volume level 40, order 0.
  NSAudioLevel(int64_t userId, int64_t volumeLevel, int64_t order)
      : userId(userId), volumeLevel(volumeLevel), order(order) {}

  int64_t userId = 0;
  int64_t volumeLevel = 0;
  int64_t order = 0;
};

struct NSSignalStreamResponse {
  NSSignalStreamResponse() = default;
  // The argument order differs from the member order: success comes last here but second among the
  // members. mid, action and type share one type, so a mix-up among them compiles.
  NSSignalStreamResponse(std::optional<std::string> mid, std::optional<std::string> action,
                         std::optional<std::string> type, bool success)
      : mid(std::move(mid)), success(success), action(std::move(action)), type(std::move(type)) {}

  std::optional<std::string> mid;
  bool success = false;
  std::optional<std::string> action;
  std::optional<std::string> type;
};

// Having no constructors, this is an aggregate. It can be filled member by member or with braces
// in declaration order, where a member inserted in the middle would shift the values that follow.
struct NSSignalResponse {
  int64_t handleId = 0;
  std::optional<std::vector<NSSignalStreamResponse>> streams;
};

struct NSRtcStream {
  NSRtcStream() = default;
  // Takes mid before feedMid, the reverse of the member order; both are optional strings, so the
  // compiler does not notice a swap.
  NSRtcStream(int64_t streamType, std::optional<std::string> mid,
              std::optional<std::string> feedMid, int64_t midIndex)
      : streamType(streamType),
        feedMid(std::move(feedMid)),
        mid(std::move(mid)),
        midIndex(midIndex) {}

  int64_t streamType = 0;
  std::optional<std::string> feedMid;
  std::optional<std::string> mid;
  int64_t midIndex = 0;
};

struct NSRtcStreamInfo {
  NSRtcStreamInfo() = default;
  NSRtcStreamInfo(int64_t feedId, std::optional<std::vector<NSRtcStream>> streams)
      : feedId(feedId), streams(std::move(streams)) {}

  int64_t feedId = 0;
  std::optional<std::vector<NSRtcStream>> streams;
};

struct NSConfiguredStreamInfo {
  int64_t streamType = 0;
  int64_t userId = 0;
  std::optional<std::string> mid;
  bool receive = false;
};

struct NSRoomBaseData {
  int64_t userId = 0;
  int64_t roomId = 0;
  int64_t publisherHandleId = 0;
  int64_t subscriberHandleld = 0;  // the subscriber handle id
};

struct NSUserEvent {
  int64_t type = 0;  // UserEventType
  int64_t userId = 0;
  std::optional<std::string> nickName;
  std::optional<std::vector<NSConfiguredPublishStreamInfo>> streamsInfo;
};

struct NSUserState {
  int64_t userId = 0;
  std::optional<std::string> nickName;
  std::optional<std::string> attribute;
  std::optional<std::string> broadcastInfo;
  std::optional<std::vector<NSConfiguredPublishStreamInfo>> streamsInfo;
};
