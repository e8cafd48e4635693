/*
 * Callbacks through which the engine client, the audio session and the remote renderers report to
 * the room API, and the factories that give the engine its external audio devices. Client reports
 * are mostly dropped unless isCurrentClient accepts the sender, then translated and passed to the
 * application's delegate. Stream notices take a detour through postStreamInfo to the main queue,
 * while the other reports call the delegate directly on the reporting thread. stateMutex_ guards
 * the shared dictionaries, options and statistics, and is released before the delegate or the
 * devices are called.
 */
#include <algorithm>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/key_value_store.h"
#include "platform/log/log.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/quelo_rtc_room_api.h"
#include "sdk/quelo_rtc_room_api_audio_external.h"

namespace {

using platform::log::Level;
using platform::log::logf;

// Leaves streamDesc unset; callers that have a description fill it in before posting.
std::shared_ptr<RtcStreamInfo> makeNotice(int64_t userId, std::string streamId, int64_t state,
                                          std::string attribute = {},
                                          std::shared_ptr<RTCRemoteVideoView> view = nullptr) {
  return std::make_shared<RtcStreamInfo>(userId, std::move(streamId), state, std::move(attribute),
                                         std::move(view));
}

}  // namespace

// ---- Delivery ----

void QueloRtcRoomApi::postStreamInfo(std::shared_ptr<RtcStreamInfo> info) {
  // The task holds the API object weakly, so a queued notice does not prolong its life. Object,
  // client and delegate are looked up when the task runs, not when it is posted: a notice still
  // queued when the client is released is dropped, and a delegate changed meanwhile gets the
  // notice.
  platform::DispatchQueue::main()->async([weak = weak_from_this(), info = std::move(info)] {
    auto self = weak.lock();
    if (!self || !self->rtcClient()) return;
    if (auto d = self->delegate()) d->onStreamInfoUpdate(info);
  });
}

// ---- Session reports ----

void QueloRtcRoomApi::didChangeSignalChannelState(RTCClient& client, int64_t state) {
  if (!isCurrentClient(client)) return;
  logf(Level::Info, "Signal state changed: %lld", static_cast<long long>(state));
  if (auto d = delegate()) {
    d->onPeerConnectStateUpdateWithType(RtcPeerConnectStateTypeSignal,
                                        rtcPeerConnectStateForSignalState(state));
  }
}

// Works like the signal report, but maps the state with the ICE table and labels it as media, so
// the application can tell the two connections apart.
void QueloRtcRoomApi::didChangeMediaChannelState(RTCClient& client, int64_t state) {
  if (!isCurrentClient(client)) return;
  logf(Level::Info, "ICE state changed: %lld", static_cast<long long>(state));
  if (auto d = delegate()) {
    d->onPeerConnectStateUpdateWithType(RtcPeerConnectStateTypeMedia,
                                        rtcPeerConnectStateForIceState(state));
  }
}

// Unlike the reports, this answers for whichever client asks. Null means that no custom capturer
// is registered for the target.
std::shared_ptr<QueloMediaCapturer> QueloRtcRoomApi::getCustomCapturerForMediaTarget(
    RTCClient&, const std::string& mediaTarget) {
  std::lock_guard lock(stateMutex_);
  auto it = mediaCapturerDict_.find(mediaTarget);
  return it == mediaCapturerDict_.end() ? nullptr : it->second;
}

// Registers the controller under its media target, configures the camera path if the target is
// video, and starts capture last, so that preview, extension and processing settings are in place
// before capture begins. For another target the controller is only stored and started.
void QueloRtcRoomApi::didCreateCapturer(RTCClient& client,
                                        std::shared_ptr<QueloVideoCapturer> capturer,
                                        std::shared_ptr<RTCCaptureControllerInterface> controller,
                                        const std::string& mediaTarget) {
  if (!isCurrentClient(client)) return;
  // Only the SDK's own controller takes the camera's preview and processing set-up; any other
  // is still kept, so that it is stopped with the rest.
  auto captureController = std::dynamic_pointer_cast<RTCCaptureController>(controller);
  std::shared_ptr<RTCExtensionFactory> factory;
  std::shared_ptr<RTCVideoBufferNode> processor;
  bool beauty = false, videoProcess = false;
  {
    // One lock covers the dictionary write and the copies of the settings, so the three settings
    // belong to the same moment. The device and controller calls below use the copies and run
    // without the lock. A second capturer for the same target replaces the stored controller.
    std::lock_guard lock(stateMutex_);
    captureControllerDict_[mediaTarget] = controller;
    factory = extFactory_;
    processor = customVideoProcessor_;
    beauty = options_.enableBeauty;
    videoProcess = options_.enableVideoProcess;
  }
  if (mediaTarget == kVideoTarget) {
    mediaDevice_->setCameraCapturer(capturer);
    // A capturer of another class leaves the device's present camera controller in place, and the
    // preview's camera face below is then read from that one.
    if (auto camera = std::dynamic_pointer_cast<QueloCameraController>(capturer)) {
      mediaDevice_->setCameraController(camera);
    }
    auto preview = localPreview();
    if (auto camera = mediaDevice_->cameraController(); camera && preview)
      preview->setCameraFace(camera->usingFrontCamera());
    if (captureController) {
      captureController->setPreview(preview);
      // The extension factory is set only when there is one, whereas a null custom processor is
      // passed on as it is.
      if (factory) captureController->setExtFactory(factory);
      captureController->setEnableBeauty(beauty);
      captureController->setCustomProcessor(processor);
      captureController->setEnableVideoprocess(videoProcess);
    }
    // Codec type 3 sends the camera's small cropped picture.
    auto camera = std::dynamic_pointer_cast<RTCCameraVideoCapturer>(capturer);
    // The cast gives null for other capturer classes, so the crop is applied only to an
    // RTCCameraVideoCapturer, and before startCapture below.
    if (camera && settings_->videoEncodeParams().videoCodecType == 3)
      camera->setOutputCropSize(144, 176);
  }
  // The controller may be null; its dictionary entry is then null as well and nothing is started.
  if (controller) controller->startCapture();
}

void QueloRtcRoomApi::didReceiveRemoteVideoTrack(RTCClient& client,
                                                 std::shared_ptr<RTCVideoTrack> track,
                                                 const std::string& streamId,
                                                 const std::optional<std::string>& desc,
                                                 int64_t userId,
                                                 const std::optional<std::string>& attribute) {
  if (!isCurrentClient(client)) return;
  remoteVideoArrived(std::move(track), streamId, desc, userId, attribute);
}

void QueloRtcRoomApi::didLocalStreamingStates(RTCClient& client, bool publishing, int64_t userId,
                                              bool result) {
  if (!isCurrentClient(client)) return;
  // The two flags select one of four states: publishing false with result true, for example, gives
  // RtcStreamStateUnpublishSucceeded.
  const int64_t state =
      publishing ? (result ? RtcStreamStatePublishSucceeded : RtcStreamStatePublishFailed)
                 : (result ? RtcStreamStateUnpublishSucceeded : RtcStreamStateUnpublishFailed);
  // A local notice carries no stream id, attribute or view; the user id and state identify it.
  postStreamInfo(makeNotice(userId, "", state));
}

void QueloRtcRoomApi::didRemotePublishStream(RTCClient& client, bool publishing, int64_t userId) {
  if (!isCurrentClient(client)) return;
  // No stream id comes with this report, so the decimal user id stands in for it: user 42 gives
  // "42". The view is the one registered for the user's video target, and streamDesc names that
  // same target.
  auto info =
      makeNotice(userId, std::to_string(userId),
                 publishing ? RtcStreamStateRemotePublished : RtcStreamStateRemoteUnpublished, "",
                 remoteViewFor(userId, kVideoTarget));
  info->streamDesc = kVideoTarget;
  postStreamInfo(std::move(info));
}

void QueloRtcRoomApi::didRemoteStreamingStates(RTCClient& client, bool subscribed,
                                               const std::string& streamId,
                                               const std::optional<std::string>& desc,
                                               int64_t userId, bool result) {
  if (!isCurrentClient(client)) return;
  // As for local streams, the flags pick one of four states: subscribed true with result false
  // gives RtcStreamStateRemoteOnFailed.
  const int64_t state =
      subscribed ? (result ? RtcStreamStateRemoteOnSucceeded : RtcStreamStateRemoteOnFailed)
                 : (result ? RtcStreamStateRemoteOffSucceeded : RtcStreamStateRemoteOffFailed);
  // The view lookup receives the optional description itself, so it can tell an absent one from an
  // empty one; the notice shows both as an empty string.
  auto info = makeNotice(userId, streamId, state, "", remoteViewFor(userId, desc));
  info->streamDesc = desc.value_or("");
  postStreamInfo(std::move(info));
}

void QueloRtcRoomApi::didReceiveRemoteAudioTrack(RTCClient& client, std::shared_ptr<RTCAudioTrack>,
                                                 const std::string& streamId, int64_t userId,
                                                 const std::optional<std::string>& attribute) {
  if (!isCurrentClient(client)) return;
  // An audio track has nothing to show, so the notice has no view; a missing attribute becomes an
  // empty string.
  postStreamInfo(
      makeNotice(userId, streamId, RtcStreamStateRemoteAudioTrackAdded, attribute.value_or("")));
}

void QueloRtcRoomApi::didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient& client,
                                                                 const std::string& streamId,
                                                                 int64_t userId) {
  if (!isCurrentClient(client)) return;
  platform::log::write(Level::Info, "Removing remote streaming");
  // Both steps are needed: the first handles the stream itself, the second the stored list of
  // subscribed users.
  remoteStreamRemoved(streamId, userId);
  removeUserFromSubscribedList(userId);
}

void QueloRtcRoomApi::didError(RTCClient& client, int64_t code) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onErrorInfoUpdate(code);
}

void QueloRtcRoomApi::onNetworkQuality(RTCClient& client, uint64_t userId, uint64_t txQuality,
                                       uint64_t rxQuality) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onNetworkQuality(userId, txQuality, rxQuality);
}

void QueloRtcRoomApi::didGetStats(RTCClient& client,
                                  const std::vector<RTCLegacyStatsReport>& reports) {
  if (!isCurrentClient(client)) return;
  {
    // The reports are kept as the latest statistics, replacing the previous set. The lock ends
    // before the delegate call, so application code does not run under stateMutex_ here.
    std::lock_guard lock(stateMutex_);
    engineStatisticsInfo_ = reports;
  }
  if (auto d = delegate()) d->onEngineStatisticsInfo(reports);
}

void QueloRtcRoomApi::didNotifyRoomEvents(RTCClient& client, std::shared_ptr<RtcRoomEvents> event) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onRoomEventUpdate(std::move(event));
}

// Messages from the signal channel go to onTextMessageArrival2, while didNotifyMessageArrival uses
// onTextMessageArrival, so the delegate can tell the two routes apart.
void QueloRtcRoomApi::didNotifyMessageArrivalFromSignalChannel(
    RTCClient& client, std::shared_ptr<RtcMessageInfo> message) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onTextMessageArrival2(std::move(message));
}

void QueloRtcRoomApi::didNotifyMessageAttribute(RTCClient& client, int64_t userId,
                                                const std::optional<std::string>& attribute) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onTextMessageAttribute(userId, attribute);
}

// Render steps have no delegate method of their own: each is mapped to a room event type and sent
// as a room event with a null second argument.
void QueloRtcRoomApi::didNotifyRenderStepEvent(RTCClient& client, int32_t step) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) {
    d->onRoomEventUpdate(
        std::make_shared<RtcRoomEvents>(rtcRoomEventTypeForRenderStep(step), nullptr));
  }
}

// Changes only the stored list; the delegate is not told.
void QueloRtcRoomApi::updateSubscribedUsers(RTCClient& client, int64_t userId) {
  if (!isCurrentClient(client)) return;
  removeUserFromSubscribedList(userId);
}

void QueloRtcRoomApi::didNotifyMessageArrival(RTCClient& client,
                                              std::shared_ptr<RtcMessageInfo> message) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onTextMessageArrival(std::move(message));
}

void QueloRtcRoomApi::onAudioLevelIndication(
    RTCClient& client, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) {
  if (!isCurrentClient(client)) return;
  if (auto d = delegate()) d->onAudioVolumeIndication(levels);
}

// ---- Subscribed list ----

void QueloRtcRoomApi::removeUserFromSubscribedList(int64_t userId) {
  // The list lives in the key-value store under description_, so it is read, changed and written
  // back as a whole.
  auto& store = platform::KeyValueStore::standard();
  auto list = store.integerArray(description_);
  if (list && std::find(list->begin(), list->end(), userId) != list->end()) {
    // std::erase drops every copy of the id: removing 5 from {5, 7, 5} stores {7}. Removing the
    // last user stores an empty array.
    std::erase(*list, userId);
    store.setIntegerArray(description_, std::move(*list));
  } else {
    store.removeObject(description_);
  }
}

// ---- Audio session ----

void QueloRtcRoomApi::audioSessionNotification(const platform::Notification& notification) {
  logf(Level::Info, "rtcAudioSession NSNotification name %s", notification.name.c_str());
  // The event is sent even if the name is in neither list, and then keeps the type it was
  // constructed with. Device errors are tested first, so a name found in both lists counts as a
  // device error.
  auto event = std::make_shared<RtcRoomEvents>();
  auto listed = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), notification.name) != names.end();
  };
  if (listed(QueloRtcRoomMediaDevice::audioDeviceErrorNames())) {
    event->rtcRoomEventType = RtcRoomEventTypeAudioDeviceError;
  } else if (listed(QueloRtcRoomMediaDevice::audioSessionConfigErrorNames())) {
    event->rtcRoomEventType = RtcRoomEventTypeAudioSessionConfigError;
  }
  if (auto d = delegate()) d->onRoomEventUpdate(std::move(event));
}

// Runs the speaker switch only while both the sound mode and the stored override are 0. The
// override test matters because switchLoundSpeaker is a toggle: without it, a second start of
// playout or recording would turn the speaker off again.
void QueloRtcRoomApi::audioSessionDidStartPlayOrRecord(RTCAudioSession&) {
  const auto o = options();
  if (o.rtcSoundMode == 0 && o.portOverride == 0) switchLoundSpeaker();
}

void QueloRtcRoomApi::didAudioPlayPauseStart(RTCAudioSession&) {
  // The session may report while no client exists; the event is then dropped.
  if (auto client = rtcClient()) client->isAudioPlayPauseStart();
}

void QueloRtcRoomApi::didAudioPlayPauseStop(RTCAudioSession&) {
  if (auto client = rtcClient()) client->isAudioPlayPauseStop();
}

// ---- Remote renderers ----

void QueloRtcRoomApi::onFirstFrameReceived(int64_t userId) {
  // The renderer callbacks pass the user id to the current client, and do nothing when there is
  // none.
  if (auto client = rtcClient()) client->isFirstFrameReceived(userId);
}

void QueloRtcRoomApi::onVideoPauseStart(int64_t userId) {
  if (auto client = rtcClient()) client->isVideoReceivedPauseStart(userId);
}

void QueloRtcRoomApi::onVideoPauseStop(int64_t userId) {
  if (auto client = rtcClient()) client->isVideoReceivedPauseStop(userId);
}

// Toggles the output route: any stored override other than None goes to None, and None goes to the
// speaker. The new value is stored only once the session has accepted it, so after a failure the
// next call tries the same target again.
void QueloRtcRoomApi::switchLoundSpeaker() {
  reportRoomEventInfo("SWITCH_LOUDSPEAKER");
  // A local copy of the options, so the target and the session settings come from the same state.
  const auto o = options();
  const uint64_t target = o.portOverride != kRTCAudioSessionPortOverrideNone
                              ? kRTCAudioSessionPortOverrideNone
                              : kRTCAudioSessionPortOverrideSpeaker;
  logf(Level::Info, "[Audio] switchLoundSpeaker, %s",
       target == kRTCAudioSessionPortOverrideNone ? "default" : "speaker");
  // The options store whether mixing with other audio is disabled, while this argument says
  // whether to mix, hence the negation.
  mediaDevice_->configAudioSessionWithOverride(
      target, o.enablePlayStereo, !o.disableAudioMixWithOthers, o.audioSampleRate,
      [weak = weak_from_this(), target](RTCAudioSession& session, const RTCAudioSessionError*) {
        // The port is overridden even if the API object has gone by now; only the stored option
        // needs the object, which is why it is captured weakly.
        std::string error;
        if (!session.overrideOutputAudioPort(target, &error)) {
          logf(Level::Error, "Error overriding output port: %s", error.c_str());
          return;
        }
        if (auto self = weak.lock()) {
          // The lock is taken only for the store, not during the port override.
          std::lock_guard lock(self->stateMutex_);
          self->options_.portOverride = target;
        }
      });
}

void QueloRtcRoomApi::setAudioExternalDeviceDelegate(
    std::weak_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate> delegate) {
  // Affects only devices created afterwards; an adapter already made keeps the device it obtained
  // in its constructor.
  std::lock_guard lock(stateMutex_);
  audioExternalDelegate_ = std::move(delegate);
}

std::shared_ptr<RTCExternalAudioRecordDevice> QueloRtcRoomApi::createExternalRecord(
    std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) {
  std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate> delegate;
  {
    std::lock_guard lock(stateMutex_);
    // Locking the weak pointer under the mutex yields a strong one that stays valid after the
    // mutex is released. The adapter's constructor then calls the application's
    // createExternalRecord outside the lock.
    delegate = audioExternalDelegate_.lock();
  }
  // The engine gets an adapter even when no delegate is set; every operation on that adapter then
  // reports failure.
  return std::make_shared<QueloRtcRoomApiAudioExternalRecord>(delegate, std::move(client));
}

std::shared_ptr<RTCExternalAudioPlayerDevice> QueloRtcRoomApi::createExternalPlayer(
    std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) {
  std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate> delegate;
  {
    std::lock_guard lock(stateMutex_);
    delegate = audioExternalDelegate_.lock();
  }
  // Follows the same pattern as the record device, including an adapter that refuses everything
  // when there is no delegate.
  return std::make_shared<QueloRtcRoomApiAudioExternalPlayer>(delegate, std::move(client));
}

std::shared_ptr<RTCExternalAudioProcessDevice> QueloRtcRoomApi::createExternalProcess() {
  auto manager =
      extFactory()->getInstanceAs<QueloRtcAudioProcessManager>(kQueloRtcAudioProcessManager);
  // Null tells the caller that no audio-process extension is available; unlike the record and
  // player factories, no empty adapter is made.
  if (!manager) return nullptr;
  auto process = std::make_shared<QueloRtcRoomApiAudioExternalProcess>(manager);
  // The stereo option is copied once, here. A later change of the option does not reach this
  // processor, whose choice of audio unit depends on the copy.
  process->setEnablePlayStereo(options().enablePlayStereo);
  return process;
}
