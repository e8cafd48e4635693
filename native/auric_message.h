#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/auric_message_models.h"
#include "native/rtc_datachannel_records.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/owner_queue.h"

class RtcDataChannelWrapper;

// What the message bridge reports to the data-channel session. Every call arrives on the
// bridge's owner queue.
class AuricMessageDelegate {
 public:
  virtual ~AuricMessageDelegate() = default;

  virtual void onSendMessage(int64_t direction, int64_t type, const std::string& message) = 0;
  virtual void onRemotePublisherList(const std::vector<NSPublisherInfo>& publishers) = 0;
  virtual void onRemotePublishingStream(const NSPublisherInfo& publisher) = 0;
  // `feedId` is a user id and keeps all 64 bits.
  virtual void onRemotePublishStreamAuto(int64_t handleId, const std::string& mid,
                                         const std::string& type, const std::string& feedMid,
                                         int64_t feedId) = 0;
  virtual void onReceiveUserEvent(const NSUserEvent& event) = 0;
  virtual void onRemoteUserLeaved(int64_t userId) = 0;
  virtual void onRemoteUserJoined(const NSPublisherInfo& publisher) = 0;
  virtual void onReceiveUserBroadcastState(const NSUserState& state) = 0;
  virtual void onAudioVolumeIndication(const std::vector<NSAudioLevel>& levels) = 0;
  virtual void onReceiveUserCustomMessage(int64_t fromUserId, int64_t toUserId,
                                          const std::string& message, bool broadcast) = 0;
  virtual void onQRtcUp(int64_t handleId, const std::string& clientIp) = 0;
  virtual void onSlowLink(int64_t handleId, bool uplink, const std::string& mid,
                          const std::string& type, int32_t nacks) = 0;
};

// The bridge between the data-channel session's model records and the signalling engine.
//
// The engine's pending requests are shared by requests and received texts, so the bridge and
// its engine belong to one queue, `owner` (the session's data-channel queue): a call made there
// runs at once, a call from another thread is carried there in the order it was made. Delegate
// calls and completions therefore always run on the owner queue.
class AuricMessage : public std::enable_shared_from_this<AuricMessage> {
 public:
  using ResponseBlock = std::function<void(const NSSignalResponse&)>;

  // Creates the bridge, its wrapper and the engine with every callback bound.
  static std::shared_ptr<AuricMessage> init(std::shared_ptr<platform::DispatchQueue> owner);

  // Only init() makes bridges: the wrapper needs the bridge's shared owner.
  class Passkey {
    friend class AuricMessage;
    Passkey() = default;
  };
  AuricMessage(Passkey, std::shared_ptr<platform::DispatchQueue> owner);

  void setup(std::weak_ptr<AuricMessageDelegate> delegate);
  void processMessage(std::optional<std::string> text);
  void setRoomBaseData(const NSRoomBaseData& data);

  // Requests: an empty list sends nothing and never calls its completion; an empty
  // completion sends the request all the same and drops its response.
  void configurePublishStream(const std::vector<NSConfiguredPublishStreamInfo>& streams,
                              ResponseBlock responseBlock);
  void configurePublishState(const std::vector<NSConfiguredPublishStreamInfo>& streams,
                             ResponseBlock responseBlock);
  void configureSubscribedStream(const std::vector<NSConfiguredStreamInfo>& streams,
                                 ResponseBlock responseBlock);
  void subscribeStream(const std::vector<NSRtcStreamInfo>& feeds, ResponseBlock responseBlock);
  void switchStream(const std::vector<NSRtcStreamInfo>& feeds, ResponseBlock responseBlock);
  void unsubscribe(const std::vector<NSConfiguredStreamInfo>& streams, ResponseBlock responseBlock);

  void broadcastEvent(const NSUserEvent& event);
  void broadcastUserState(const NSUserState& state);
  void sendUserCustomMessage(std::optional<std::string> message, int64_t fromUserId,
                             int64_t toUserId, bool reliable);

  static NSSignalResponse getSignalResponse(const SignalResponse& response);

  // Destroys the wrapper, the engine and the pending requests; afterwards every operation does
  // nothing. Returns 0.
  int destroy();

  // Accessors; on the owner queue only.
  std::shared_ptr<AuricMessageDelegate> delegate() const;
  void setDelegate(std::weak_ptr<AuricMessageDelegate> delegate);
  std::shared_ptr<RtcDataChannelWrapper> wrapper() const;
  void setWrapper(std::shared_ptr<RtcDataChannelWrapper> wrapper);

 private:
  using EngineStep = std::function<void(RtcDataChannelWrapper&)>;
  // Runs `step` with the wrapper on the owner queue, unless the bridge was destroyed by then.
  void withWrapper(EngineStep step);
  // Carries one request with its records, already converted, to the engine.
  template <typename Records, typename Operation>
  void request(Records records, Operation operation, ResponseBlock responseBlock);

  platform::OwnerQueue<AuricMessage> owner_;
  std::weak_ptr<AuricMessageDelegate> delegate_;
  std::shared_ptr<RtcDataChannelWrapper> wrapper_;
};
