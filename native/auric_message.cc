/*
 * Carries session requests into the signalling engine and hands the engine's answers back as model
 * records. Each request is converted to engine records on the calling thread, then the engine call
 * is passed to the owner queue, where it looks up the current wrapper and reaches the engine's
 * handler. Answers take the opposite path through a callback that turns them into model responses
 * before the caller's completion sees them. The wrapper and the delegate are shared state, changed
 * on the owner queue once init() has returned; without a wrapper, engine calls are skipped.
 */
#include "native/auric_message.h"

#include <utility>

#include "native/rtc_datachannel_wrapper.h"

namespace {

// An absent string and an empty one look the same to the engine after this.
std::string text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

// Model integers are signed 64-bit; engine ids are unsigned with the same bits, and stream
// types and mid indexes are 32-bit.
uint64_t engineId(int64_t id) { return static_cast<uint64_t>(id); }
// Keeps the low 32 bits before the enum cast, so 4294967297 (2^32 + 1) arrives as 1.
SignalStreamType engineStreamType(int64_t type) {
  return static_cast<SignalStreamType>(static_cast<int32_t>(type));
}

// With withMethod false the method goes out empty even if the model record carries one;
// configurePublishState is the caller that passes true.
std::vector<ConfiguredPublishStreamInfo> enginePublishStreams(
    const std::vector<NSConfiguredPublishStreamInfo>& streams, bool withMethod) {
  std::vector<ConfiguredPublishStreamInfo> out;
  out.reserve(streams.size());
  for (const NSConfiguredPublishStreamInfo& stream : streams) {
    out.push_back({engineStreamType(stream.streamType), text(stream.mid), stream.sending,
                   withMethod ? text(stream.method) : std::string()});
  }
  return out;
}

// Serves the broadcast records, whose stream list is optional: an absent list becomes an empty
// one, and methods are left out.
std::vector<ConfiguredPublishStreamInfo> enginePublishStreams(
    const std::optional<std::vector<NSConfiguredPublishStreamInfo>>& streams) {
  if (!streams) return {};
  return enginePublishStreams(*streams, false);
}

std::vector<ConfiguredStreamInfo> engineStreams(
    const std::vector<NSConfiguredStreamInfo>& streams) {
  std::vector<ConfiguredStreamInfo> out;
  out.reserve(streams.size());
  for (const NSConfiguredStreamInfo& stream : streams) {
    out.push_back({engineStreamType(stream.streamType), engineId(stream.userId), text(stream.mid),
                   stream.receive});
  }
  return out;
}

// A feed without a stream list is kept with zero streams, so the result has one record per feed,
// in the same order.
std::vector<SubscribeFeed> engineFeeds(const std::vector<NSRtcStreamInfo>& feeds) {
  std::vector<SubscribeFeed> out;
  out.reserve(feeds.size());
  for (const NSRtcStreamInfo& feed : feeds) {
    SubscribeFeed record{engineId(feed.feedId), {}};
    // value_or returns a copy by value, which the range-for keeps alive for the whole loop; the
    // list is therefore copied once per feed.
    for (const NSRtcStream& stream : feed.streams.value_or(std::vector<NSRtcStream>())) {
      record.streams.push_back({engineStreamType(stream.streamType), text(stream.feedMid),
                                text(stream.mid), static_cast<int32_t>(stream.midIndex)});
    }
    out.push_back(std::move(record));
  }
  return out;
}

// The returned callback is callable even when completion is empty. The test inside it drops the
// response in that case, so the engine needs no special treatment for requests without a
// completion.
SignalResponseCallback responseCallback(AuricMessage::ResponseBlock completion) {
  return [completion = std::move(completion)](const SignalResponse& response) {
    if (completion) completion(AuricMessage::getSignalResponse(response));
  };
}

}  // namespace

// The bridge must already be held by a shared_ptr when the wrapper is built, hence two steps
// instead of building the wrapper in the constructor. The queue is copied into the bridge first
// and moved into the wrapper last; the other order would give the bridge a null queue. wrapper_ is
// set directly because no other caller has the bridge yet.
std::shared_ptr<AuricMessage> AuricMessage::init(std::shared_ptr<platform::DispatchQueue> owner) {
  auto message = std::make_shared<AuricMessage>(Passkey(), owner);
  message->wrapper_ = std::make_shared<RtcDataChannelWrapper>(message, std::move(owner));
  return message;
}

AuricMessage::AuricMessage(Passkey, std::shared_ptr<platform::DispatchQueue> owner)
    : owner_(std::move(owner)) {}

// Common path of the operations that reach the engine. Steps must own their data, since they may
// run after the calling method has returned.
void AuricMessage::withWrapper(EngineStep step) {
  owner_.run(*this, [step = std::move(step)](AuricMessage& self) {
    // Held for the step, so that a delegate that destroys or releases the bridge from inside
    // a callback does not take the engine away while it still runs.
    std::shared_ptr<AuricMessage> keep = self.shared_from_this();
    // Read when the step runs, not when it was requested: a destroy() that ran in between leaves
    // null here and the step is skipped. The local copy also keeps the wrapper alive if wrapper_
    // is reset during the step.
    std::shared_ptr<RtcDataChannelWrapper> wrapper = self.wrapper_;
    if (wrapper) step(*wrapper);
  });
}

void AuricMessage::setup(std::weak_ptr<AuricMessageDelegate> delegate) {
  setDelegate(std::move(delegate));
}

// The bridge holds the delegate weakly, so setting it does not extend its life.
void AuricMessage::setDelegate(std::weak_ptr<AuricMessageDelegate> delegate) {
  owner_.run(*this,
             [delegate = std::move(delegate)](AuricMessage& self) { self.delegate_ = delegate; });
}

// Gives null when no delegate was set or when it has since been destroyed; callers must test the
// result.
std::shared_ptr<AuricMessageDelegate> AuricMessage::delegate() const {
  owner_.check();
  return delegate_.lock();
}

std::shared_ptr<RtcDataChannelWrapper> AuricMessage::wrapper() const {
  owner_.check();
  return wrapper_;
}

void AuricMessage::setWrapper(std::shared_ptr<RtcDataChannelWrapper> wrapper) {
  owner_.run(*this,
             [wrapper = std::move(wrapper)](AuricMessage& self) { self.wrapper_ = wrapper; });
}

// An absent message is dropped here, while a present but empty one still goes to the engine.
void AuricMessage::processMessage(std::optional<std::string> message) {
  if (!message) return;
  withWrapper([message = std::move(*message)](RtcDataChannelWrapper& wrapper) {
    wrapper.handler().ProcessMessage(message);
  });
}

// The ids are copied into an engine record first, so data need not outlive the call.
void AuricMessage::setRoomBaseData(const NSRoomBaseData& data) {
  RoomBaseData base{engineId(data.userId), engineId(data.roomId), engineId(data.publisherHandleId),
                    engineId(data.subscriberHandleld)};
  withWrapper([base](RtcDataChannelWrapper& wrapper) { wrapper.handler().SetRoomBaseData(base); });
}

// The records and the callback are stored in the queued step, so the caller's lists may change or
// vanish once this returns. The operation picks the engine method; the requests differ only in
// that and in their conversion.
template <typename Records, typename Operation>
void AuricMessage::request(Records records, Operation operation, ResponseBlock responseBlock) {
  withWrapper(
      [records = std::move(records), operation,
       callback = responseCallback(std::move(responseBlock))](RtcDataChannelWrapper& wrapper) {
        operation(wrapper.handler(), records, callback);
      });
}

void AuricMessage::configurePublishStream(const std::vector<NSConfiguredPublishStreamInfo>& streams,
                                          ResponseBlock responseBlock) {
  if (streams.empty()) return;
  request(
      enginePublishStreams(streams, false),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) {
        engine.ConfigurePublishStream(records, callback);
      },
      std::move(responseBlock));
}

// Unlike configurePublishStream, this keeps each stream's method in the records.
void AuricMessage::configurePublishState(const std::vector<NSConfiguredPublishStreamInfo>& streams,
                                         ResponseBlock responseBlock) {
  if (streams.empty()) return;
  request(
      enginePublishStreams(streams, true),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) {
        engine.ConfigurePublishState(records, callback);
      },
      std::move(responseBlock));
}

void AuricMessage::configureSubscribedStream(const std::vector<NSConfiguredStreamInfo>& streams,
                                             ResponseBlock responseBlock) {
  if (streams.empty()) return;
  request(
      engineStreams(streams),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) {
        engine.ConfigureSubscribedStream(records, callback);
      },
      std::move(responseBlock));
}

void AuricMessage::subscribeStream(const std::vector<NSRtcStreamInfo>& feeds,
                                   ResponseBlock responseBlock) {
  if (feeds.empty()) return;
  request(
      engineFeeds(feeds),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) { engine.SubscribeStream(records, callback); },
      std::move(responseBlock));
}

void AuricMessage::switchStream(const std::vector<NSRtcStreamInfo>& feeds,
                                ResponseBlock responseBlock) {
  if (feeds.empty()) return;
  request(
      engineFeeds(feeds),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) { engine.SwitchStream(records, callback); },
      std::move(responseBlock));
}

void AuricMessage::unsubscribe(const std::vector<NSConfiguredStreamInfo>& streams,
                               ResponseBlock responseBlock) {
  if (streams.empty()) return;
  request(
      engineStreams(streams),
      [](RtcDataChannelHandler& engine, const auto& records,
         const SignalResponseCallback& callback) { engine.Unsubscribe(records, callback); },
      std::move(responseBlock));
}

void AuricMessage::broadcastEvent(const NSUserEvent& event) {
  UserEvent record{static_cast<UserEventType>(static_cast<int32_t>(event.type)),
                   engineId(event.userId), text(event.nickName),
                   enginePublishStreams(event.streamsInfo)};
  withWrapper([record = std::move(record)](RtcDataChannelWrapper& wrapper) {
    wrapper.handler().BroadcastEvent(record);
  });
}

void AuricMessage::broadcastUserState(const NSUserState& state) {
  UserState record{engineId(state.userId), text(state.nickName), text(state.attribute),
                   text(state.broadcastInfo), enginePublishStreams(state.streamsInfo)};
  withWrapper([record = std::move(record)](RtcDataChannelWrapper& wrapper) {
    wrapper.handler().BroadcastUserState(record);
  });
}

// Recipient 0 marks a broadcast: toUserId 0 sets the flag, 42 leaves it clear. An absent message
// is still sent, as empty text.
void AuricMessage::sendUserCustomMessage(std::optional<std::string> message, int64_t fromUserId,
                                         int64_t toUserId, bool reliable) {
  UserCustomMessage record{engineId(fromUserId), engineId(toUserId), text(message), toUserId == 0,
                           reliable};
  withWrapper([record = std::move(record)](RtcDataChannelWrapper& wrapper) {
    wrapper.handler().SendUserCustomMessage(record);
  });
}

// Ids return to signed form with the same bits, so an engine handle of 2^64 - 1 reads as -1. When
// the engine reports no streams, the list stays absent instead of empty, so readers must test for
// it.
NSSignalResponse AuricMessage::getSignalResponse(const SignalResponse& response) {
  NSSignalResponse out;
  out.handleId = static_cast<int64_t>(response.handleId);
  if (response.streams.empty()) return out;
  // Creates the list before the loop, because using -> on an empty optional is undefined.
  out.streams.emplace();
  for (const SignalStreamResponse& stream : response.streams) {
    out.streams->emplace_back(stream.mid, stream.action, stream.type, stream.success);
  }
  return out;
}

// From another thread, 0 may be returned before the reset has run. Operations requested earlier
// from that thread still reach the engine, since the reset is queued behind them.
int AuricMessage::destroy() {
  owner_.run(*this, [](AuricMessage& self) { self.wrapper_.reset(); });
  return 0;
}
