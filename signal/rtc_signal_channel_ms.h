#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/owner_queue.h"
#include "platform/dispatch/rtc_timer_proxy.h"
#include "platform/websocket/web_socket.h"
#include "signal/rtc_awaited_reply.h"
#include "signal/rtc_feed_entry.h"
#include "signal/rtc_room_user_directory.h"
#include "signal/rtc_signal_channel.h"
#include "signal/rtc_signal_channel_state.h"
#include "signal/rtc_subscribe_rounds.h"

class RtcJanusTransaction;
class RtcTransactionTable;
struct QrtcJoinedReply;

// The client of the room server's multistream video-room plug-in over one WebSocket: log-in,
// keep-alive, publish and subscribe rounds, room users, events, messages and administration.
//
// Threads: the channel's owner queue is the main queue (ownerQueue()). Socket events, the
// dispatcher, the log-in and the keep-alive run there, and the socket events check it on entry;
// opening the socket hops there. Manual subscribe/unsubscribe passes and the subscriber offers
// that follow them run on the channel's serial queue, the caller waiting. Requests and queries
// run on the caller's thread, which may be any; delegate calls arrive on the threads that
// RtcSignalChannelDelegate names.
//
// Because requests arrive on any thread and the serial queue is entered while the main queue
// waits, the state cannot be confined to one queue: it is guarded by one lock. The lock is
// re-entrant because requests and the dispatcher call the channel's own queries (users,
// handles, the send path) while they hold it. It is never held while waiting for another queue,
// and delegate calls made while it is held run only once it is let go.
class RtcSignalChannelMS : public RtcSignalChannel,
                           public platform::WebSocketDelegate,
                           public std::enable_shared_from_this<RtcSignalChannelMS> {
 public:
  using WebSocketFactory = std::function<std::shared_ptr<platform::WebSocket>(
      const std::string& url, platform::WebSocketOptions options,
      std::weak_ptr<platform::WebSocketDelegate> delegate)>;

  RtcSignalChannelMS();
  ~RtcSignalChannelMS() override;

  // The queue that owns the channel's socket side: the main queue.
  static const platform::OwnerQueue<RtcSignalChannelMS>& ownerQueue();

  // Replaces how sockets are made (tests); an empty factory restores platform::WebSocket.
  static void setWebSocketFactory(WebSocketFactory factory);

  // RtcSignalChannel
  void setupWithURL(const std::string& url, std::weak_ptr<RtcSignalChannelDelegate> delegate,
                    const std::string& appId, const std::string& tokenStr,
                    const std::string& roomName, int64_t userId, const std::string& userNick,
                    std::shared_ptr<RtcSignalSettings> settings) override;
  void setAudioLevelEnable(bool enable, int32_t topCount) override;
  void publisherCreateOffer(std::optional<int64_t> handleId,
                            std::shared_ptr<RtcSubscribingStreamInfoMS> streamInfo,
                            std::shared_ptr<RTCSessionDescription> sdp) override;
  void subscriberCreateAnswer(std::optional<int64_t> handleId, const std::string& sdp,
                              bool partialAnswer) override;
  void subscriberAnswerFailed(std::optional<int64_t> handleId) override;
  void trickleCandidate(std::optional<int64_t> handleId,
                        std::shared_ptr<RTCIceCandidate> candidate) override;
  void trickleCandidateComplete(std::optional<int64_t> handleId) override;
  void sendSignalingWithType(int64_t type) override;
  void setupSignaleChannel() override;
  void destroySignalingChannel() override;
  std::optional<std::string> getStreamDescByMidID(const std::string& mid) override;
  std::optional<int64_t> getUserIDByMidID(const std::string& mid) override;
  std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t> userId) override;
  std::optional<int64_t> getUserIDBySSRC(const std::string& ssrc) override;
  std::optional<int64_t> getUserIDWithHandleID(std::optional<int64_t> handleId) override;
  std::vector<int64_t> getUserIDSubscribed() override;
  std::vector<int64_t> getUserIDUnSubscribed() override;
  std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t> userId) override;
  std::shared_ptr<RtcRoomUserInfo> setUserStreamState(bool state,
                                                      std::optional<int64_t> userId) override;
  std::shared_ptr<RtcRoomUserInfo> setUserStreamState(
      bool state, std::optional<int64_t> userId,
      const std::optional<std::string>& streamType) override;
  std::shared_ptr<RtcRoomUserInfo> getUserInfoByUserId(int64_t userId) override;
  void removeUserInfo(const std::shared_ptr<RtcRoomUserInfo>& userInfo) override;
  std::optional<int64_t> getRoomID() override;
  std::optional<int64_t> getSessionID() override;
  void enableDebugLog(bool enable) override;
  void setKeyExchangeMethod(int32_t method) override;
  int64_t getSdpSemantics() override;
  void setSubscribeState(bool subscribe, bool audioState, bool videoState,
                         const std::vector<int64_t>& userIds) override;
  void unpublishWithHandleId(std::optional<int64_t> handleId) override;
  void setRemoteStreamPlayState(bool video, bool audioStats, int64_t userId) override;
  int32_t sendData(const std::string& data, bool internal) override;
  int32_t sendDataWithUserId(const std::string& data, std::optional<int64_t> userId,
                             bool internal) override;
  void setAttribute(const std::string& attribute) override;
  int32_t getAttribute(std::optional<int64_t> userId) override;
  void startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                const std::string& mixTemplate, int64_t transferMode) override;
  void stopLiveServerStreaming(int64_t transferMode) override;
  bool setMixLayoutPositionIndex(const std::string& index) override;
  void setMediaServerIp(const std::string& ip) override;
  void setServerUrl(const std::string& url) override;
  void setKcpMode(bool kcpMode) override;
  bool isSocketOpen() override;
  void signalShutupUser(int64_t userId, bool isDisable) override;
  void signalKickoffUser(int64_t userId) override;
  void signalDisbandRoom() override;
  void startRoomMediaRelay(const std::string& destRoomName, int64_t userId,
                           const std::optional<std::string>& token) override;
  void stopRoomMediaRelay(const std::string& destRoomName, int64_t userId) override;
  void stopRoomMediaRelayAll() override;
  bool addRoomUserInfo(int64_t userId, const std::string& userName, bool isRemote,
                       int32_t streamType, bool isStreaming) override;
  std::shared_ptr<RtcRoomUserInfo> allocRoomUserInfo(std::optional<int64_t> userId,
                                                     const std::string& userName, bool isRemote,
                                                     bool isStreaming) override;
  void onRemoteUserStreaming(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                             int32_t streamType) override;
  void triggerUserJoined(int64_t userId) override;
  void triggerUserJoinedEvents(const std::shared_ptr<RtcRoomUserInfo>& userInfo,
                               bool allEvents) override;
  bool isCreateRoom() override;
  void setIsCreateRoom(bool isCreateRoom) override;
  std::shared_ptr<RtcSignalChannelDelegate> delegate() override;
  void setDelegate(std::weak_ptr<RtcSignalChannelDelegate> delegate) override;
  int64_t signalChannelStates() override;
  void setSignalChannelStates(int64_t state) override;
  RtcRoomUserList rtcRoomUserList() override;
  void setRtcRoomUserList(RtcRoomUserList list) override;
  RtcRemoteStreamList remoteUserInfoList() override;
  void setRemoteUserInfoList(RtcRemoteStreamList list) override;
  std::shared_ptr<LiveServerInfo> roomTransInfo() override;
  void setRoomTransInfo(std::shared_ptr<LiveServerInfo> info) override;
  std::shared_ptr<LiveServerInfo> anchorTransInfo() override;
  void setAnchorTransInfo(std::shared_ptr<LiveServerInfo> info) override;
  void joinRtcRoomV4(const std::optional<RtcSdpParserResult>& publisherFacts,
                     const std::optional<RtcSdpParserResult>& subscriberFacts,
                     const std::string& subscribeMode, const std::vector<int64_t>& videoSsrcs,
                     const std::vector<int64_t>& audioSsrcs,
                     const std::vector<int64_t>& flexfecSsrcs, bool screenShareing) override;

  // platform::WebSocketDelegate (main queue)
  void webSocketDidOpen() override;
  void webSocketDidFail(int code, const std::string& reason) override;
  void webSocketDidReceiveMessage(const std::string& text) override;
  void webSocketDidClose(int code, const std::string& reason) override;

  // Channel operations shared by the request groups.
  void setChannelState(int64_t state);
  bool sendTransaction(const std::shared_ptr<RtcJanusTransaction>& transaction,
                       const Json::Value& body, const Json::Value& info);
  bool sendPrunableTransaction(const std::shared_ptr<RtcJanusTransaction>& transaction,
                               const Json::Value& body, const Json::Value& info);
  // Enters a request that waits for its answer and sends it on the prunable path; a request
  // that could not be sent leaves the table again. True when it was handed over.
  bool sendAwaitedTransaction(const std::shared_ptr<RtcJanusTransaction>& transaction,
                              const Json::Value& body, const Json::Value& info);
  void raiseRoomEvent(int64_t type, std::shared_ptr<RtcRoomUserInfo> user);
  void deliverRoomEvent(std::shared_ptr<RtcRoomEvents> event);

 private:
  // Connection, log-in and dispatch.
  void sendLogin();
  void sendKeepalive();
  void sendLeave();
  void sendDestroy();
  void closeSocket();
  void stopKeepAliveTimer();
  std::string jsonTextForSending(const Json::Value& envelope);
  void dispatchMessage(const Json::Value& message);
  void processSetuped(const Json::Value& message);
  void processPublisherSetuped(const Json::Value& data);
  void processSubscriberSetuped(const Json::Value& message, const Json::Value& data);
  // The log-in's reply is not looked for in the transaction table any more.
  void forgetLoginTransaction();
  // The log-in is over without a session: reported as a failed connection.
  void loginFailed(const std::string& reason);
  // Stops waiting for the log-in and publish answers (the socket is gone).
  void endAwaitedReplies();
  // The publish request was refused (the server's code, when it gave one) or not answered.
  void publishFailed(std::optional<int64_t> code, const std::string& reason);
  void processLocalJoined();
  // The reply to the data-channel join: checked whole, then the session, both handles and the
  // server's facts of each side.
  void processJoinedV4(const std::string& kind, const Json::Value& message);
  void applyJoined(const QrtcJoinedReply& reply);
  void processEvent(const Json::Value& message);
  void processError(const Json::Value& message);
  void processMediaEvent(const Json::Value& message);
  void processWebrtcUp(const Json::Value& message);
  void processHangup(const Json::Value& message);
  void processSessionEvent(const Json::Value& message);
  void processSubscriberOffer(const Json::Value& jsep, const Json::Value* streams,
                              bool unsubscribed);
  bool pruneSignal() const;

  // Publish and subscribe.
  void sendSubscriberLogin(const RtcFeedList& feeds);
  void sendSubscribe(const RtcFeedList& feeds);
  void sendUnsubscribe(const RtcFeedList& feeds);
  // Sends a subscribe (or unsubscribe) of `feeds` on the subscriber handle, a refusal handled
  // by subscribeErrorHandler. `whileLocked(ready)` runs under the state lock once it is known
  // whether the request can go (a session, a subscriber handle and a feed); false when it cannot.
  bool sendFeedsRequest(bool subscribe, const RtcFeedList& feeds,
                        const std::function<void(bool ready)>& whileLocked);
  void unsubscribeFeed(int64_t userId, const std::vector<std::string>& mids);
  void configureReceive(bool video, const std::string& videoMid, bool audio,
                        const std::string& audioMid, int64_t userId);
  void subscribeUsers(const std::vector<int64_t>& userIds, bool audio, bool video);
  void unsubscribeUsers(const std::vector<int64_t>& userIds, bool audio, bool video);
  bool isSubscribeAllowed(int64_t userId);
  void runPendingRequests();
  void sendNextPendingSubscribes();
  void sendPendingUnsubscribes();
  void recordSubscribedFeeds(const RtcFeedList& feeds);
  void processPublishers(const Json::Value& publishers);
  void processStreamEvent(const std::string& key, const Json::Value& data);
  void mergeAddedStreams(const std::shared_ptr<RtcSubscribingStreamInfoMS>& info);
  void removeStreams(const std::shared_ptr<RtcSubscribingStreamInfoMS>& info);
  bool wantsRemoteStream(const MidInfo& info) const;
  // The stream entries of a publisher, as records; with auto-subscribe the wanted ones are
  // marked subscribed and their feed mids appended to `mids`.
  std::shared_ptr<std::vector<std::shared_ptr<MidInfo>>> readStreamEntries(
      const Json::Value& streams, bool autoSubscribe, std::vector<std::string>& mids) const;
  void detectAudioOnlyFeeds(const Json::Value& streams);
  void mapSsrcToMidFromJsep(const Json::Value& jsep);
  std::shared_ptr<RtcSubscribingStreamInfoMS> streamInfoForUserId(std::optional<int64_t> userId);
  int64_t subscribeErrorHandler(uint64_t round, std::optional<int64_t> code);

  // Subscribe rounds: each ends on its confirmation, a refusal or a time-out, so that a round
  // that never completes cannot hold the queue.
  using RoundKind = RtcSubscribeRounds::Kind;
  uint64_t beginRound(RoundKind kind, const RtcFeedList& feeds, const std::string& requestTid);
  // Sends the request that begins a round; a refusal of it ends the round.
  void sendRoundRequest(RoundKind kind, const RtcFeedList& feeds,
                        const std::shared_ptr<RtcJanusTransaction>& transaction,
                        const Json::Value& body, const Json::Value& info);
  void expireRound(uint64_t serial);
  // Ends the round a "start" answered: confirmed, or refused after its acknowledgement.
  void finishAnsweredRound(std::optional<uint64_t> serial, bool confirmed);
  // What follows the end of a round that did not fail: the queue goes on.
  void continueAfterRound(const RtcSubscribeRounds::Round& round);
  // The subscriber log-in failed: its feeds and everything queued behind it are not subscribed,
  // and the next subscribe logs in again.
  // `recorded`: the log-in's feeds are in the reference lists.
  void failSubscriberLogin(const RtcFeedList& feeds, bool recorded);
  // The streams of `feeds` reported as not subscribed (or, for an unsubscribe, still received).
  void reportRoundFailed(RoundKind kind, const RtcFeedList& feeds);
  MidInfoList streamsOfFeeds(const RtcFeedList& feeds);
  // An offer of the server moves its round on; a late one belongs to no round but is still
  // applied, so that the subscriber connection keeps in step with the server.
  void takeRoundOffer(const Json::Value& message, RoundKind kind);
  // The subscriber log-in reply: keeps the handle, or fails the log-in when it has none.
  bool takeSubscriberHandle(const Json::Value& message, std::optional<int64_t> handle);
  // The channel goes away: rounds that never reached the session client fail, queued feeds too.
  void abandonSubscribeRounds();

  // Room users and messages.
  void processUserEvents(const Json::Value& message);
  void processReceivedData(const Json::Value& data);
  void processPublisherDeparture(const Json::Value& data);
  std::shared_ptr<RtcRoomUserInfo> findOrAddRemoteUser(int64_t userId,
                                                       const std::optional<std::string>& display);
  // Sends a media relay request on the publisher handle: nothing without a session, a publisher
  // handle or, when `needsRoom`, a room. Success raises `eventType`; a refusal raises nothing.
  void sendMediaRelay(const char* request, int64_t eventType, bool needsRoom,
                      const Json::Value& body);

  // Posts a delegate call to the main queue when a delegate is set now.
  void postToDelegate(std::function<void(RtcSignalChannelDelegate&)> call);
  // Calls the delegate on this thread; while this thread holds the state lock the call waits
  // until the outermost holder lets go, so the delegate never runs under the channel's lock
  // (it may call back, or take locks of its own that other threads hold while asking us).
  void callDelegate(std::function<void(RtcSignalChannelDelegate&)> call);

  // The state lock. Re-entrant on one thread.
  class StateLock {
   public:
    explicit StateLock(const RtcSignalChannelMS& channel);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // Lets go early (runs the delayed delegate calls when this was the outermost holder).
    void unlock();

   private:
    const RtcSignalChannelMS& channel_;
    bool held_ = true;
  };

  mutable std::recursive_mutex mu_;
  mutable int lockDepth_ = 0;
  mutable std::atomic<std::thread::id> lockOwner_{};
  mutable std::vector<std::function<void()>> delayedCalls_;
  std::weak_ptr<RtcSignalChannelDelegate> delegate_;
  int64_t signalChannelStates_ = 0;
  std::shared_ptr<platform::WebSocket> socket_;
  // A socket asked to close, kept until its close event has arrived.
  std::shared_ptr<platform::WebSocket> closingSocket_;
  std::string url_;
  std::string appId_, tokenStr_, roomName_, nickName_;
  int64_t userId_ = 0;
  std::shared_ptr<RtcSignalSettings> settings_;
  std::optional<int64_t> roomId_, sessionId_, handleIdPublisher_, handleIdSubScriber_;
  std::string janusIp_, serverUrl_;
  bool isKcpMode_ = false;
  int64_t keyExchangeMethod_ = 1;
  bool audioLevelEnable_ = false;
  int32_t audioLevelTopCount_ = 0;
  std::shared_ptr<LiveServerInfo> roomTransInfo_, anchorTransInfo_;
  std::string windowIdInBypass_;
  bool enableDebugLog_ = false;
  bool isSocketOpen_ = false;
  bool isCreateRoom_ = false;
  std::shared_ptr<RtcTransactionTable> transDict_;
  // The publisher log-in and the publish request each wait for their answer, with a time-out.
  RtcAwaitedReply loginReply_;
  std::string loginTid_;
  RtcAwaitedReply publishReply_;
  std::shared_ptr<RTCTimerProxy> keepAliveTimer_;
  std::shared_ptr<platform::DispatchQueue> rtcSignalQueue_;
  std::optional<std::string> attribute_;

  bool isSubscribeJoining_ = false;
  bool isSubscribing_ = false;
  bool isUnSubscribing_ = false;
  RtcSubscribeRounds rounds_;
  RtcFeedList pendingSubscriberList_;
  std::vector<int64_t> pendingUnSubscriberList_;
  std::vector<int64_t> refFeedListCur_, refFeedListNext_;
  std::vector<int64_t> refFeedListUnScribeCur_, refFeedListUnscribeNext_;
  RtcRemoteStreamList remoteUserInfoList_;
  RtcRoomUserDirectory rtcRoomUserList_;
};
