/*
 * Declares the link between the data-channel handler and the message bridge. The handler is a
 * member, reached through handler(), and its events come back through the callback methods, which
 * pass them to the delegate if it still exists.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"

class AuricMessage;
class AuricMessageDelegate;

// Binds the engine's callbacks and turns its records into the model records of the bridge's
// delegate. Holds its bridge without ownership.
class RtcDataChannelWrapper {
 public:
  RtcDataChannelWrapper(std::weak_ptr<AuricMessage> message,
                        std::shared_ptr<platform::DispatchQueue> owner);
  // The handler's callbacks hold this object's address, so a copy would leave them pointing at the
  // old one. Deleting the copies also rules out implicit moves.
  RtcDataChannelWrapper(const RtcDataChannelWrapper&) = delete;
  RtcDataChannelWrapper& operator=(const RtcDataChannelWrapper&) = delete;

  // The reference is valid only while this wrapper lives.
  RtcDataChannelHandler& handler() { return handler_; }

  void callbackSendMessage(DataChannelDirection direction, MessageType type,
                           const std::string& text);
  void callbackOnQRTCUp(const QRTCUpInfo& info);
  void callbackOnPublisherMediaState(const MediaStateInfo& state);
  void callbackOnSlowLink(const SlowLinkInfo& link);
  void callbackOnFeedInfo(const FeedInfo& feed);
  void callbackOnPublisherList(const std::vector<PublisherInfo>& publishers);
  void callbackOnAudioLevels(const std::vector<AudioLevel>& levels);
  void callbackOnRemoteUserPublishStream(const PublisherInfo& publisher);
  void callbackOnRemoteUserLeaved(uint64_t userId);
  void callbackOnRemoteUserJoined(const PublisherInfo& publisher);
  void callbackOnUserEvent(const UserEvent& event);
  void callbackOnUserBroadcastState(const UserState& state);
  void callbackOnUserCustomMessage(const UserCustomMessage& message);

 private:
  // The delegate when the bridge and its delegate both still exist.
  std::shared_ptr<AuricMessageDelegate> liveDelegate() const;

  std::weak_ptr<AuricMessage> message_;
  // Declared after message_ and so destroyed before it: a callback that fires while the handler is
  // torn down still finds message_ intact.
  RtcDataChannelHandler handler_;
};
