/*
 * Stands in for a signalling channel in tests: each override appends its name to one list and does
 * no signalling. Most arguments are discarded, but the setup URL and settings are kept, and two
 * calls add an argument to their entry. Queries answer with fixed empty values, except for the
 * room id, the session id and the user lookup, which return what the test has put in the public
 * fields. Setters do not feed the getters, so a test prepares those fields before running the code
 * under test and reads the list afterwards. The list has no lock, so calls must not overlap.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/rtc_signal_channel.h"

// A signalling channel that records the names of the calls made on it, in order.
class RecordingSignalChannel : public RtcSignalChannel {
 public:
  // Queries are listed along with commands, so comparing the whole list also fixes how often the
  // caller asks for state. Nothing here clears it; a test interested in one phase can clear it
  // beforehand.
  std::vector<std::string> calls;
  // Written by setupWithURL alone; setServerUrl leaves it as it is.
  std::string lastUrl;
  // Shares the caller's object instead of copying it, so changes made to the settings after setup
  // show up here too. Null until setupWithURL has run.
  std::shared_ptr<RtcSignalSettings> lastSettings;
  // What the queries below answer; unset, as before the log-in.
  std::optional<int64_t> roomId;
  // Independent of roomId: a test can set one and leave the other unset.
  std::optional<int64_t> sessionId;
  // Read by getUserWithID alone. The calls that add, change or remove users leave this map
  // untouched.
  std::map<int64_t, std::shared_ptr<RtcRoomUserInfo>> users;

  void record(std::string call) { calls.push_back(std::move(call)); }

  // The delegate is dropped, so this channel never reports back. A test has to make any delegate
  // calls itself.
  void setupWithURL(const std::string& url, std::weak_ptr<RtcSignalChannelDelegate> delegate,
                    const std::string& appId, const std::string& tokenStr,
                    const std::string& roomName, int64_t userId, const std::string& userNick,
                    std::shared_ptr<RtcSignalSettings> settings) override {
    (void)url;
    (void)delegate;
    (void)appId;
    (void)tokenStr;
    (void)roomName;
    (void)userId;
    (void)userNick;
    (void)settings;
    record("setupWithURL");
    lastUrl = url;
    lastSettings = settings;
  }
  void setAudioLevelEnable(bool enable, int32_t topCount) override {
    (void)enable;
    (void)topCount;
    record("setAudioLevelEnable");
  }
  // No answer follows the offer; a test that needs one must supply it to the client directly.
  void publisherCreateOffer(std::optional<int64_t> handleId,
                            std::shared_ptr<RtcSubscribingStreamInfoMS> streamInfo,
                            std::shared_ptr<RTCSessionDescription> sdp) override {
    (void)handleId;
    (void)streamInfo;
    (void)sdp;
    record("publisherCreateOffer");
  }
  void subscriberCreateAnswer(std::optional<int64_t> handleId, const std::string& sdp,
                              bool partialAnswer) override {
    (void)handleId;
    (void)sdp;
    (void)partialAnswer;
    record("subscriberCreateAnswer");
  }
  // A failed answer has its own entry, so a test can tell it from subscriberCreateAnswer.
  void subscriberAnswerFailed(std::optional<int64_t> handleId) override {
    (void)handleId;
    record("subscriberAnswerFailed");
  }
  // Leaves one entry per candidate, so counting them gives the number of candidates sent. The end
  // marker below has a longer name and needs an exact comparison, not a prefix match.
  void trickleCandidate(std::optional<int64_t> handleId,
                        std::shared_ptr<RTCIceCandidate> candidate) override {
    (void)handleId;
    (void)candidate;
    record("trickleCandidate");
  }
  void trickleCandidateComplete(std::optional<int64_t> handleId) override {
    (void)handleId;
    record("trickleCandidateComplete");
  }
  void sendSignalingWithType(int64_t type) override {
    (void)type;
    // The number is part of the entry: type 3 is recorded as "sendSignalingWithType:3".
    record("sendSignalingWithType:" + std::to_string(type));
  }
  void setupSignaleChannel() override { record("setupSignaleChannel"); }
  void destroySignalingChannel() override { record("destroySignalingChannel"); }
  std::optional<std::string> getStreamDescByMidID(const std::string& mid) override {
    (void)mid;
    record("getStreamDescByMidID");
    // Lookups by media id, handle or SSRC find nothing even when users has entries; only the
    // lookup by user id can succeed.
    return std::nullopt;
  }
  std::optional<int64_t> getUserIDByMidID(const std::string& mid) override {
    (void)mid;
    record("getUserIDByMidID");
    return std::nullopt;
  }
  std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t> userId) override {
    (void)userId;
    record("getHandleIDByUserID");
    return std::nullopt;
  }
  std::optional<int64_t> getUserIDBySSRC(const std::string& ssrc) override {
    (void)ssrc;
    record("getUserIDBySSRC");
    return std::nullopt;
  }
  std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t> handleId) override {
    (void)handleId;
    record("getUserIDWithHandleID");
    return std::nullopt;
  }
  std::vector<int64_t> getUserIDSubscribed() override {
    record("getUserIDSubscribed");
    // Users placed in the map appear neither here nor in the unsubscribed list.
    return {};
  }
  std::vector<int64_t> getUserIDUnSubscribed() override {
    record("getUserIDUnSubscribed");
    return {};
  }
  std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t> userId) override {
    (void)userId;
    record("getUserWithID");
    // A missing id takes the same path as an unknown one. With only user 7 in the map, 7 returns
    // its entry, while 8 and an unset id both return null. Using find avoids inserting an empty
    // entry for an unknown id.
    auto it = userId ? users.find(*userId) : users.end();
    return it == users.end() ? nullptr : it->second;
  }
  std::shared_ptr<RtcRoomUserInfo> setUserStreamState(bool state,
                                                      std::optional<int64_t> userId) override {
    (void)state;
    (void)userId;
    record("setUserStreamState");
    return nullptr;
  }
  // Records the same name as the overload without a stream type, so the list cannot show which of
  // the two was called.
  std::shared_ptr<RtcRoomUserInfo> setUserStreamState(
      bool state, std::optional<int64_t> userId,
      const std::optional<std::string>& streamType) override {
    (void)state;
    (void)userId;
    (void)streamType;
    record("setUserStreamState");
    return nullptr;
  }
  // Unlike getUserWithID, this does not consult users: an id found there still gives null here.
  std::shared_ptr<RtcRoomUserInfo> getUserInfoByUserId(int64_t userId) override {
    (void)userId;
    record("getUserInfoByUserId");
    return nullptr;
  }
  void removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) override {
    (void)userInfo;
    record("removeUserInfo");
  }
  std::optional<int64_t> getRoomID() override {
    record("getRoomID");
    // Stays unset until the test assigns it; no call on this class logs in or fills it.
    return roomId;
  }
  std::optional<int64_t> getSessionID() override {
    record("getSessionID");
    return sessionId;
  }
  void enableDebugLog(bool enable) override {
    (void)enable;
    record("enableDebugLog");
  }
  void setKeyExchangeMethod(int32_t method) override {
    (void)method;
    record("setKeyExchangeMethod");
  }
  int64_t getSdpSemantics() override {
    record("getSdpSemantics");
    return 0;
  }
  void setSubscribeState(bool subscribe, bool audioState, bool videoState,
                         const std::vector<int64_t>& userIds) override {
    (void)subscribe;
    (void)audioState;
    (void)videoState;
    (void)userIds;
    record("setSubscribeState");
  }
  void unpublishWithHandleId(std::optional<int64_t> handleId) override {
    (void)handleId;
    record("unpublishWithHandleId");
  }
  void setRemoteStreamPlayState(bool video, bool audioStats, int64_t userId) override {
    (void)video;
    (void)audioStats;
    (void)userId;
    record("setRemoteStreamPlayState");
  }
  int32_t sendData(const std::string& data, bool internal) override {
    (void)data;
    (void)internal;
    // The text goes into the entry, so sending "hi" is recorded as "sendData:hi". The internal
    // flag is not kept.
    record("sendData:" + data);
    return 0;
  }
  int32_t sendDataWithUserId(const std::string& data, std::optional<int64_t> userId,
                             bool internal) override {
    (void)data;
    (void)userId;
    (void)internal;
    // The payload and the recipient are not recorded here, so a test can check only that the call
    // happened and in what order.
    record("sendDataWithUserId");
    return 0;
  }
  void setAttribute(const std::string& attribute) override {
    (void)attribute;
    record("setAttribute");
  }
  int32_t getAttribute(std::optional<int64_t> userId) override {
    (void)userId;
    // Nothing is stored by setAttribute, and no attribute is delivered after this returns 0.
    record("getAttribute");
    return 0;
  }
  void startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                const std::string& mixTemplate, int64_t transferMode) override {
    (void)url;
    (void)isMix;
    (void)isRecording;
    (void)mixTemplate;
    (void)transferMode;
    record("startLiveServerStreaming");
  }
  void stopLiveServerStreaming(int64_t transferMode) override {
    (void)transferMode;
    record("stopLiveServerStreaming");
  }
  bool setMixLayoutPositionIndex(const std::string& index) override {
    (void)index;
    record("setMixLayoutPositionIndex");
    // Refused whatever the index, so a caller that checks the result takes its failure path.
    return false;
  }
  void setMediaServerIp(const std::string& ip) override {
    (void)ip;
    record("setMediaServerIp");
  }
  void setServerUrl(const std::string& url) override {
    (void)url;
    record("setServerUrl");
  }
  void setKcpMode(bool kcpMode) override {
    (void)kcpMode;
    record("setKcpMode");
  }
  bool isSocketOpen() override {
    record("isSocketOpen");
    // Reports closed even after setupSignaleChannel, so code that waits for an open socket does
    // not proceed.
    return false;
  }
  void signalShutupUser(int64_t userId, bool isDisable) override {
    (void)userId;
    (void)isDisable;
    record("signalShutupUser");
  }
  void signalKickoffUser(int64_t userId) override {
    (void)userId;
    record("signalKickoffUser");
  }
  void signalDisbandRoom() override { record("signalDisbandRoom"); }
  void startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                           const std::optional<std::string>& token) override {
    (void)destRoomName;
    (void)userId;
    (void)token;
    record("startRoomMediaRelay");
  }
  void stopRoomMediaRelay(const std::string& destRoomName, int64_t userId) override {
    (void)destRoomName;
    (void)userId;
    record("stopRoomMediaRelay");
  }
  // Stopping all relays leaves this single entry, not one stopRoomMediaRelay for each room.
  void stopRoomMediaRelayAll() override { record("stopRoomMediaRelayAll"); }
  bool addRoomUserInfo(int64_t userId, const std::string& userName, bool isRemote,
                       int32_t streamType, bool isStreaming) override {
    (void)userId;
    (void)userName;
    (void)isRemote;
    (void)streamType;
    (void)isStreaming;
    record("addRoomUserInfo");
    // The user is not added to the map, so a later getUserWithID still depends on what the test
    // put there.
    return false;
  }
  std::shared_ptr<RtcRoomUserInfo> allocRoomUserInfo(std::optional<int64_t> userId,
                                                     const std::string& userName, bool isRemote,
                                                     bool isStreaming) override {
    (void)userId;
    (void)userName;
    (void)isRemote;
    (void)isStreaming;
    record("allocRoomUserInfo");
    // No object is created; the caller gets null and must cope with it.
    return nullptr;
  }
  void onRemoteUserStreaming(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                             int32_t streamType) override {
    (void)userInfo;
    (void)streamType;
    record("onRemoteUserStreaming");
  }
  void triggerUserJoined(int64_t userId) override {
    (void)userId;
    record("triggerUserJoined");
  }
  void triggerUserJoinedEvents(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                               bool allEvents) override {
    (void)userInfo;
    (void)allEvents;
    record("triggerUserJoinedEvents");
  }
  bool isCreateRoom() override {
    record("isCreateRoom");
    // Remains false after setIsCreateRoom(true), because the setter only records its name.
    return false;
  }
  void setIsCreateRoom(bool isCreateRoom) override {
    (void)isCreateRoom;
    record("setIsCreateRoom");
  }
  std::shared_ptr<RtcSignalChannelDelegate> delegate() override {
    record("delegate");
    // Null even after setDelegate or setupWithURL, so a caller must check the pointer before using
    // it.
    return nullptr;
  }
  void setDelegate(std::weak_ptr<RtcSignalChannelDelegate> delegate) override {
    (void)delegate;
    record("setDelegate");
  }
  int64_t signalChannelStates() override {
    record("signalChannelStates");
    // Constant, whatever setSignalChannelStates was given; a state change can be seen only as an
    // entry in the list.
    return 0;
  }
  void setSignalChannelStates(int64_t state) override {
    (void)state;
    record("setSignalChannelStates");
  }
  RtcRoomUserList rtcRoomUserList() override {
    record("rtcRoomUserList");
    // A new empty list each time, so changes a caller makes to the result do not come back on the
    // next query.
    return {};
  }
  void setRtcRoomUserList(RtcRoomUserList list) override {
    (void)list;
    record("setRtcRoomUserList");
  }
  RtcRemoteStreamList remoteUserInfoList() override {
    record("remoteUserInfoList");
    return {};
  }
  void setRemoteUserInfoList(RtcRemoteStreamList list) override {
    (void)list;
    record("setRemoteUserInfoList");
  }
  std::shared_ptr<LiveServerInfo> roomTransInfo() override {
    record("roomTransInfo");
    return nullptr;
  }
  // The pointer is not kept, so this channel does not extend the object's life and roomTransInfo
  // still returns null.
  void setRoomTransInfo(std::shared_ptr<LiveServerInfo> info) override {
    (void)info;
    record("setRoomTransInfo");
  }
  std::shared_ptr<LiveServerInfo> anchorTransInfo() override {
    record("anchorTransInfo");
    return nullptr;
  }
  void setAnchorTransInfo(std::shared_ptr<LiveServerInfo> info) override {
    (void)info;
    record("setAnchorTransInfo");
  }
};
