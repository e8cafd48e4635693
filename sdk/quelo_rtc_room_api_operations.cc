/*
 * Handles subscriptions to remote streams, room moderation, messages and user attributes by
 * handing work to the session queue. Subscription changes end in setSubscribeState; the calls that
 * go through subscribeWithStoredList are first checked against a list of user IDs kept in the
 * key-value store. Commands without an answer are queued and return at once, while queries and
 * message sends block until the session replies. Without a session, calls that return a status
 * give -1.
 */
#include <algorithm>

#include "platform/foundation/key_value_store.h"
#include "sdk/quelo_rtc_room_api.h"
#include "sdk/quelo_rtc_room_main_queue.h"

// The state flag chooses between subscribing and stopping, while audio and video choose which
// media the change covers. The stored ID list is neither read nor written here, so the single-user
// calls below work regardless of it.
void QueloRtcRoomApi::setSubscribeState(bool state, bool audio, bool video,
                                        const std::vector<int64_t>& ids) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [state, audio, video, ids](RTCClient& c) {
      c.setSubscribeState(state, audio, video, ids);
    });
  }
}

void QueloRtcRoomApi::subscribeAudioStreaming(int64_t userId) {
  setSubscribeState(true, true, false, {userId});
}

void QueloRtcRoomApi::subscribeVideoStreaming(int64_t userId) {
  setSubscribeState(true, false, true, {userId});
}

void QueloRtcRoomApi::stopSubscribeStreaming(const std::vector<int64_t>& userIds) {
  setSubscribeState(false, true, true, userIds);
}

void QueloRtcRoomApi::stopSubscribeAudioStreaming(int64_t userId) {
  setSubscribeState(false, true, false, {userId});
}

void QueloRtcRoomApi::stopSubscribeVideoStreaming(int64_t userId) {
  setSubscribeState(false, false, true, {userId});
}

void QueloRtcRoomApi::subsribeStreaming(const std::vector<int64_t>& userIds) {
  subscribeWithStoredList(userIds, true, true);
}

std::vector<int64_t> QueloRtcRoomApi::streamUsersOfRoom() {
  auto client = rtcClient();
  if (!client) return {};
  return onSessionQueueSync(client, [](RTCClient& c) { return c.getStreamUserListOfRoom(); });
}

void QueloRtcRoomApi::subscribeAllRemoteAudioStreams() {
  // The user list is fetched with a blocking call, so it shows who is streaming at this moment;
  // users who start later are not covered.
  if (rtcClient()) subscribeWithStoredList(streamUsersOfRoom(), true, false);
}

void QueloRtcRoomApi::subscribeAllRemoteVideoStreams() {
  if (rtcClient()) subscribeWithStoredList(streamUsersOfRoom(), false, true);
}

void QueloRtcRoomApi::stopSubscribeAllRemoteAudioStreams() {
  setSubscribeState(false, true, false, streamUsersOfRoom());
}

void QueloRtcRoomApi::stopSubscribeAllRemoteVideoStreams() {
  setSubscribeState(false, false, true, streamUsersOfRoom());
}

// Subscribes to a group of users unless one of them is already in the list stored under
// description_. It returns true once the request is queued, which does not mean that streams have
// arrived.
bool QueloRtcRoomApi::subscribeWithStoredList(const std::vector<int64_t>& userIds, bool audio,
                                              bool video) {
  if (!rtcClient()) return false;
  auto& store = platform::KeyValueStore::standard();
  const auto stored = store.integerArray(description_).value_or(std::vector<int64_t>{});
  const bool already = std::any_of(userIds.begin(), userIds.end(), [&](int64_t id) {
    return std::find(stored.begin(), stored.end(), id) != stored.end();
  });
  // One known ID rejects the whole group. With {7, 8} stored, a request for {8, 9} raises the
  // abnormal-subscribe event and returns false, and 9 is not subscribed either.
  if (already) {
    if (auto d = delegate()) {
      d->onRoomEventUpdate(
          std::make_shared<RtcRoomEvents>(RtcRoomEventTypeSubscribeAbnormal, nullptr));
    }
    return false;
  }
  // The new list replaces the stored one instead of being merged into it: {9} after {7} leaves
  // {9}.
  store.setIntegerArray(description_, userIds);
  setSubscribeState(true, audio, video, userIds);
  return true;
}

void QueloRtcRoomApi::setRemoteVideoPlayState(bool state, int64_t userId) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setRemoteVideoPlayState(state, userId); });
  }
}

void QueloRtcRoomApi::setRemoteAudioPlayState(bool state, int64_t userId) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setRemoteAudioPlayState(state, userId); });
  }
}

void QueloRtcRoomApi::kickOffUserWithId(int64_t userId) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [userId](RTCClient& c) { c.kickoffUser(userId); });
  }
}

void QueloRtcRoomApi::shutUpUserWithId(int64_t userId, bool isDisable) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.shutupUser(userId, isDisable); });
  }
}

void QueloRtcRoomApi::disbandRoom() {
  if (auto client = rtcClient()) onSessionQueue(client, [](RTCClient& c) { c.disbandRtcRoom(); });
}

void QueloRtcRoomApi::setSignalServerWithUrl(const std::string& host, const std::string& port) {
  // The address is set on the RTCClient class, not on one session, so it can be set before a
  // client exists.
  RTCClient::setSignalServerUrl(host, port);
}

void QueloRtcRoomApi::setSignalServerUrlWithSSL(const std::string& host, const std::string& port,
                                                bool enableSSL) {
  RTCClient::setSignalServerUrlWithSSL(host, port, enableSSL);
}

int32_t QueloRtcRoomApi::sendMessage(const std::string& text) { return sendMessage(text, 0); }

// A userId of 0 addresses everyone, which is what the one-argument overload passes. It also makes
// the last argument false, while an ID such as 42 makes it true.
int32_t QueloRtcRoomApi::sendMessage(const std::string& text, int64_t userId) {
  auto client = rtcClient();
  if (!client) return -1;
  // A message to one user must arrive; one to everyone may be dropped.
  return onSessionQueueSync(
      client, [&](RTCClient& c) { return c.sendMessageByDataChannel(text, userId, userId != 0); });
}

// Uses the signalling channel, where sendMessage uses the data channel.
int32_t QueloRtcRoomApi::sendMessage2(const std::string& text) {
  auto client = rtcClient();
  if (!client) return -1;
  return onSessionQueueSync(client,
                            [&](RTCClient& c) { return c.sendMessageBySignalChannel(text); });
}

int32_t QueloRtcRoomApi::sendMessage2WithUserId(const std::string& text, int64_t userId) {
  auto client = rtcClient();
  if (!client) return -1;
  return onSessionQueueSync(
      client, [&](RTCClient& c) { return c.sendMessageWithUseIDBySignalChannel(text, userId); });
}

// A missing attribute is refused with -1, but an empty string counts as a value and is sent. The
// result 0 says that the change was queued, not that the session has applied it.
int32_t QueloRtcRoomApi::setUserAttribute(const std::optional<std::string>& attribute) {
  auto client = rtcClient();
  if (!client || !attribute) return -1;
  onSessionQueue(client, [text = *attribute](RTCClient& c) { c.setUserAttribute(text); });
  return 0;
}

int32_t QueloRtcRoomApi::getUserAttribute(int64_t userId) {
  auto client = rtcClient();
  if (!client) return -1;
  return onSessionQueueSync(client, [&](RTCClient& c) { return c.getUserAttribute(userId); });
}

std::vector<RTCLegacyStatsReport> QueloRtcRoomApi::queryEngineStatisticsInfo() const {
  // Returns a copy made under the lock, so later updates do not alter what the caller holds.
  std::lock_guard lock(stateMutex_);
  return engineStatisticsInfo_;
}

void QueloRtcRoomApi::setVideoCapturer(std::shared_ptr<QueloMediaCapturer> capturer) {
  setMediaCapturer(std::move(capturer), kVideoTarget);
}

void QueloRtcRoomApi::setMediaCapturer(std::shared_ptr<QueloMediaCapturer> capturer,
                                       const std::string& mediaTarget) {
  // A null capturer is ignored, so it cannot be used to clear a target. A second capturer for the
  // same target replaces the first.
  if (!capturer || mediaTarget.empty()) return;
  std::lock_guard lock(stateMutex_);
  mediaCapturerDict_[mediaTarget] = std::move(capturer);
}
