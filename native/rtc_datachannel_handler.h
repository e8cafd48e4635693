#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/datachannel_reader.h"
#include "native/datachannel_transactions.h"
#include "native/rtc_datachannel_records.h"
#include "platform/dispatch/dispatch_queue.h"

// The client side of the signalling protocol carried over the data channels: builds every
// outgoing request, client event and user message as one JSON text and hands it to the
// SendMessage callback; parses every received text, matches responses to their requests and
// turns events into records delivered through the other callbacks. Every callback runs on the
// calling thread before the operation that fired it returns.
//
// The pending requests are shared by requests and received responses, so the engine belongs to
// one queue, `owner`: every call must arrive there (checked in builds with thread checks).
class rtc_datachannel_handler {
 public:
  using SendMessageCallback =
      std::function<void(DataChannelDirection, MessageType, const std::string& text)>;
  using QRTCUpCallback = std::function<void(const QRTCUpInfo&)>;
  using PublisherMediaStateCallback = std::function<void(const MediaStateInfo&)>;
  using SlowLinkCallback = std::function<void(const SlowLinkInfo&)>;
  using FeedInfoCallback = std::function<void(const FeedInfo&)>;
  using PublisherListCallback = std::function<void(std::vector<PublisherInfo>)>;
  using AudioLevelsCallback = std::function<void(std::vector<AudioLevel>)>;
  using RemoteUserPublishStreamCallback = std::function<void(const PublisherInfo&)>;
  using UserEventCallback = std::function<void(const UserEvent&)>;
  using UserBroadcastStateCallback = std::function<void(const UserState&)>;
  using UserCustomMessageCallback = std::function<void(const UserCustomMessage&)>;
  using RemoteUserLeavedCallback = std::function<void(uint64_t userId)>;
  using RemoteUserJoinedCallback = std::function<void(const PublisherInfo&)>;

  explicit rtc_datachannel_handler(std::shared_ptr<platform::DispatchQueue> owner,
                                   DataChannelTransactions::IdSource drawTransactionId = {});

  void SetSendMessageCallback(SendMessageCallback callback);
  void SetOnQRTCUpCallback(QRTCUpCallback callback);
  void SetOnPublisherMediaStateCallback(PublisherMediaStateCallback callback);
  void SetOnSlowLinkCallback(SlowLinkCallback callback);
  void SetOnFeedInfoCallback(FeedInfoCallback callback);
  void SetOnPublisherListCallback(PublisherListCallback callback);
  void SetOnAudioLevelsCallback(AudioLevelsCallback callback);
  void SetOnRemoteUserPublishStreamCallback(RemoteUserPublishStreamCallback callback);
  void SetOnUserEventCallback(UserEventCallback callback);
  void SetOnUserBroadcastStateCallback(UserBroadcastStateCallback callback);
  void SetOnUserCustomMessageCallback(UserCustomMessageCallback callback);
  void SetOnRemoteUserLeavedCallback(RemoteUserLeavedCallback callback);
  void SetOnRemoteUserJoinedCallback(RemoteUserJoinedCallback callback);

  void SetRoomBaseData(const RoomBaseData& data);
  // Handles one received text. A text that cannot be read is refused with one log line.
  void ProcessMessage(const std::string& text);

  // Requests: the response callback runs once, when the matching response arrives.
  void ConfigurePublishStream(const std::vector<ConfiguredPublishStreamInfo>& streams,
                              SignalResponseCallback callback);
  void ConfigurePublishState(const std::vector<ConfiguredPublishStreamInfo>& streams,
                             SignalResponseCallback callback);
  void SubscribeStream(const std::vector<SubscribeFeed>& feeds, SignalResponseCallback callback);
  void SwitchStream(const std::vector<SubscribeFeed>& feeds, SignalResponseCallback callback);
  void Unsubscribe(const std::vector<ConfiguredStreamInfo>& streams,
                   SignalResponseCallback callback);
  void ConfigureSubscribedStream(const std::vector<ConfiguredStreamInfo>& streams,
                                 SignalResponseCallback callback);

  void BroadcastEvent(const UserEvent& event);
  void BroadcastUserState(const UserState& state);
  void SendUserCustomMessage(const UserCustomMessage& message);

 private:
  // Outgoing texts.
  void UpdateStreams(const std::vector<SubscribeFeed>& feeds, SignalResponseCallback callback);
  void SendRequest(DataChannelDirection direction, Json::Value message,
                   SignalResponseCallback callback);
  bool SendJson(DataChannelDirection direction, MessageType type, const Json::Value& message);

  // Received texts.
  void Dispatch(const Json::Value& root, DataChannelReader& in);
  void HandleSignalResponse(const Json::Value& root, DataChannelReader& in);
  void HandleUserMessage(const Json::Value& root, DataChannelReader& in, bool broadcast,
                         bool reliable);
  void HandleServerP2PEvent(const Json::Value& root, DataChannelReader& in);
  void HandleServerBroadcastEvent(const Json::Value& root, DataChannelReader& in);
  void HandleServerBroadcastData(const Json::Value& event, DataChannelReader& in);
  void HandleClientBroadcastEvent(const Json::Value& root, DataChannelReader& in);
  void HandleClientP2PEvent(const Json::Value& root, DataChannelReader& in);

  // Fires `slot` with `record` unless the text was refused (logged once) or the slot is empty.
  template <typename Slot, typename Record>
  void Deliver(const DataChannelReader& in, const Slot& slot, Record&& record) {
    if (!in.ok()) {
      LogRefusal(in.refusal());
      return;
    }
    if (slot) slot(std::forward<Record>(record));
  }
  static void LogRefusal(const std::string& reason);

  std::shared_ptr<platform::DispatchQueue> owner_;

  SendMessageCallback sendMessage_;
  QRTCUpCallback onQRTCUp_;
  PublisherMediaStateCallback onPublisherMediaState_;
  SlowLinkCallback onSlowLink_;
  FeedInfoCallback onFeedInfo_;
  PublisherListCallback onPublisherList_;
  AudioLevelsCallback onAudioLevels_;
  RemoteUserPublishStreamCallback onRemoteUserPublishStream_;
  UserEventCallback onUserEvent_;
  UserBroadcastStateCallback onUserBroadcastState_;
  UserCustomMessageCallback onUserCustomMessage_;
  RemoteUserLeavedCallback onRemoteUserLeaved_;
  RemoteUserJoinedCallback onRemoteUserJoined_;

  RoomBaseData base_;
  DataChannelTransactions transactions_;
};

// The handle through which the engine is reached: it owns exactly one engine and offers each of
// its operations unchanged.
class RtcDataChannelHandler : private rtc_datachannel_handler {
 public:
  using rtc_datachannel_handler::rtc_datachannel_handler;

  using rtc_datachannel_handler::SetOnAudioLevelsCallback;
  using rtc_datachannel_handler::SetOnFeedInfoCallback;
  using rtc_datachannel_handler::SetOnPublisherListCallback;
  using rtc_datachannel_handler::SetOnPublisherMediaStateCallback;
  using rtc_datachannel_handler::SetOnQRTCUpCallback;
  using rtc_datachannel_handler::SetOnRemoteUserJoinedCallback;
  using rtc_datachannel_handler::SetOnRemoteUserLeavedCallback;
  using rtc_datachannel_handler::SetOnRemoteUserPublishStreamCallback;
  using rtc_datachannel_handler::SetOnSlowLinkCallback;
  using rtc_datachannel_handler::SetOnUserBroadcastStateCallback;
  using rtc_datachannel_handler::SetOnUserCustomMessageCallback;
  using rtc_datachannel_handler::SetOnUserEventCallback;
  using rtc_datachannel_handler::SetSendMessageCallback;

  using rtc_datachannel_handler::ProcessMessage;
  using rtc_datachannel_handler::SetRoomBaseData;

  using rtc_datachannel_handler::ConfigurePublishState;
  using rtc_datachannel_handler::ConfigurePublishStream;
  using rtc_datachannel_handler::ConfigureSubscribedStream;
  using rtc_datachannel_handler::SubscribeStream;
  using rtc_datachannel_handler::SwitchStream;
  using rtc_datachannel_handler::Unsubscribe;

  using rtc_datachannel_handler::BroadcastEvent;
  using rtc_datachannel_handler::BroadcastUserState;
  using rtc_datachannel_handler::SendUserCustomMessage;
};
