/*
 * Passes the app's calls for publishing, volume, camera, microphone and audio routing on to the
 * current session and the media device. Calls for the session take the client from rtcClient() and
 * queue a lambda; those that need an answer wait for it, and without a client they do nothing or
 * return an empty result. Settings live in options_ under stateMutex_, which is released before
 * capture or session work begins. The mute calls change their flag first and then bring session,
 * preview and capture in line with it.
 */
#include "platform/audio/rtc_audio_session.h"
#include "platform/log/log.h"
#include "sdk/quelo_rtc_room_api.h"
#include "sdk/quelo_rtc_room_main_queue.h"

namespace {

using platform::log::Level;
using platform::log::logf;

constexpr const char* kAudioTarget = "audio";

}  // namespace

// ---- Shared steps ----

std::shared_ptr<RTCCameraPreviewView> QueloRtcRoomApi::localPreview() const {
  // Check and use share one lock, so setLocalDisplay cannot swap the view in between. Callers must
  // expect null when no local view is set.
  std::lock_guard lock(stateMutex_);
  return localVideoView_ ? localVideoView_->videoView() : nullptr;
}

std::shared_ptr<RTCLocalVideoView> QueloRtcRoomApi::localDisplay() const {
  std::lock_guard lock(stateMutex_);
  return localVideoView_;
}

// Enables the new view's preview before other calls can reach it through localVideoView_. A null
// view is accepted and clears the local display.
void QueloRtcRoomApi::setLocalDisplay(std::shared_ptr<RTCLocalVideoView> view) {
  if (view && view->videoView()) view->videoView()->setEnabled(true);
  std::lock_guard lock(stateMutex_);
  localVideoView_ = std::move(view);
}

void QueloRtcRoomApi::removeCaptureController(const std::string& mediaTarget) {
  std::shared_ptr<RTCCaptureControllerInterface> controller;
  {
    // The entry is taken out under the lock, but stopCapture() runs after it, so a slow stop does
    // not hold up other users of stateMutex_. A second call for the same target finds no entry and
    // returns.
    std::lock_guard lock(stateMutex_);
    auto it = captureControllerDict_.find(mediaTarget);
    if (it == captureControllerDict_.end()) return;
    controller = std::move(it->second);
    captureControllerDict_.erase(it);
  }
  if (controller && controller->capturer()) controller->capturer()->stopCapture();
}

void QueloRtcRoomApi::reportRoomEventInfo(const std::string& text) {
  if (auto client = rtcClient()) {
    // The text is captured by value because the work may run after the caller's string is gone.
    onSessionQueue(client, [text](RTCClient& c) { c.reportRoomEventInfo(text); });
  }
}

void QueloRtcRoomApi::setMediaStreaming(bool enable, const std::string& mediaTarget) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [enable, mediaTarget](RTCClient& c) {
      c.enableMediaStreaming(enable, mediaTarget);
    });
  }
}

std::shared_ptr<RTCMediaStreamTrack> QueloRtcRoomApi::trackFor(const std::string& mediaTarget) {
  auto client = rtcClient();
  if (!client) return nullptr;
  // A reference capture is enough here, as the call waits for the lambda's result while
  // mediaTarget is still alive.
  return onSessionQueueSync(client,
                            [&](RTCClient& c) { return c.trackForMediaTarget(mediaTarget); });
}

// ---- Publishing ----

void QueloRtcRoomApi::publishStreaming() {
  auto client = rtcClient();
  if (!client) return;
  onSessionQueue(client, [](RTCClient& c) { c.publishStreaming(); });
  // stopPublishStreaming may have switched the preview off, so a new publish switches it on again.
  if (auto preview = localPreview()) preview->setEnabled(true);
}

// Tells the session to stop, then tears down local capture. With release false and pruned
// signalling on, the work ends after the session call; in the other cases the camera, the video
// controller, screen sharing and the preview are stopped too.
void QueloRtcRoomApi::stopPublishStreaming(bool release) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [release](RTCClient& c) { c.stopPublishStreaming(release); });
  }
  // With pruned signalling a partial stop keeps the camera for the next publish.
  if (!release && settings_->enablePruneSignal()) return;
  if (auto camera = mediaDevice_->cameraCapturer()) camera->stopCapture();
  removeCaptureController(kVideoTarget);
  stopShareScreen();
  if (auto preview = localPreview()) preview->setEnabled(false);
}

void QueloRtcRoomApi::publishVideoStreaming() {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [](RTCClient& c) { c.publishStreamingWithAudio(false, true); });
  }
}

void QueloRtcRoomApi::unpublishVideoStreaming() {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [](RTCClient& c) { c.unpublishStreamingWithAudio(false, true, false); });
  }
}

// ---- Volumes and levels ----

void QueloRtcRoomApi::setRemoteAudioPlayVolume(float volume, int64_t userId) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setRemoteAudioPlayVolume(volume, userId); });
  }
}

void QueloRtcRoomApi::setRemoteAudioPlayVolume(float volume) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setRemoteAudioPlayVolume(volume); });
  }
}

void QueloRtcRoomApi::setLocalAudioExternalCaptureVolume(float volume) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setLocalAudioExternalCaptureVolume(volume); });
  }
}

void QueloRtcRoomApi::setLocalAudioCaptureVolume(float volume) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.setLocalAudioCaptureVolume(volume); });
  }
}

// An empty list means either that there is no session or that the session has no levels to give.
std::vector<std::shared_ptr<RtcRoomAudioLevel>> QueloRtcRoomApi::getRemoteAudioLevels() {
  auto client = rtcClient();
  if (!client) return {};
  return onSessionQueueSync(client, [](RTCClient& c) {
    return c.getRemoteAudioLevels().value_or(std::vector<std::shared_ptr<RtcRoomAudioLevel>>{});
  });
}

void QueloRtcRoomApi::enableAudioVolumeIndication(bool enable, int32_t intervalMs) {
  logf(Level::Info, "[Audio] enableAudioVolumeIndication: %d, interval: %d", enable ? 1 : 0,
       intervalMs);
  if (auto client = rtcClient()) {
    onSessionQueue(client,
                   [=](RTCClient& c) { c.enableAudioVolumeIndication(enable, intervalMs); });
  }
}

// ---- Live transfer and media relay ----

void QueloRtcRoomApi::startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                               const std::string& mixTemplate,
                                               int64_t transferMode) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) {
      c.startLiveServerStreaming(url, isMix, isRecording, mixTemplate, transferMode);
    });
  }
}

void QueloRtcRoomApi::stopLiveServerStreaming(int64_t transferMode) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.stopLiveServerStreaming(transferMode); });
  }
}

// Stores live-server settings without contacting the session. Mode 0 replaces roomTransInfo and
// mode 1 replaces anchorTransInfo; with another value, such as 2, the new info is dropped and
// options_ stays as it was.
void QueloRtcRoomApi::configLiveServerWithUrl(const std::string& url, bool isMix, bool isRecording,
                                              const std::string& mixTemplate, int64_t transferMode,
                                              const RtcLiveAuidoVideoParameters& avParam) {
  auto info = std::make_shared<LiveServerInfo>(url, isMix, isRecording, mixTemplate);
  info->avParam = avParam;
  std::lock_guard lock(stateMutex_);
  if (transferMode == 0) {
    options_.roomTransInfo = std::move(info);
  } else if (transferMode == 1) {
    options_.anchorTransInfo = std::move(info);
  }
}

void QueloRtcRoomApi::startRoomMediaRelay(const std::string& roomName, int64_t userId,
                                          const std::string& token) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.startRoomMediaRelay(roomName, userId, token); });
  }
}

void QueloRtcRoomApi::stopRoomMediaRelay(const std::string& roomName, int64_t userId) {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [=](RTCClient& c) { c.stopRoomMediaRelay(roomName, userId); });
  }
}

void QueloRtcRoomApi::stopRoomMediaRelayAll() {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [](RTCClient& c) { c.stopRoomMediaRelayAll(); });
  }
}

void QueloRtcRoomApi::setMediaServerIp(const std::string& ip) {
  std::lock_guard lock(stateMutex_);
  options_.janusIp = ip;
}

bool QueloRtcRoomApi::setMixLayoutPositionIndex(const std::string& position) {
  std::lock_guard lock(stateMutex_);
  options_.mixLayoutPosition = position;
  return true;
}

// Returns the session's user list, with the local user's video and audio flags overwritten from
// the options. If the camera is muted, video becomes false there whatever the session reported.
RtcRoomUserList QueloRtcRoomApi::queryMessageUserListOfRoom() {
  auto client = rtcClient();
  if (!client) return {};
  auto users =
      onSessionQueueSync(client, [](RTCClient& c) { return c.getMessageUserListOfRoom(); });
  const auto o = options();
  int64_t ownId = 0;
  {
    std::lock_guard lock(stateMutex_);
    ownId = userId_;
  }
  for (const auto& user : users) {
    // An entry is changed when it exists, is not remote, is streaming and carries the local user's
    // ID. The list holds pointers, so the writes below reach the shared objects themselves.
    if (!user || user->remote || !user->streaming || user->userID != ownId) continue;
    user->video = o.isEnableCamera;
    user->audio = o.isEnableMicphone;
  }
  return users;
}

// ---- Plug-ins ----

std::shared_ptr<QueloRtcBeautyManager> QueloRtcRoomApi::getRtcBeautyManager() {
  return extFactory()->getInstanceAs<QueloRtcBeautyManager>(kQueloRtcBeautyManager);
}

std::shared_ptr<QueloRtcVideoProcessManager> QueloRtcRoomApi::getRtcVideoProcessManager() {
  return extFactory()->getInstanceAs<QueloRtcVideoProcessManager>(kQueloRtcVideoProcessManager);
}

std::shared_ptr<QueloRtcAudioProcessManager> QueloRtcRoomApi::getRtcAudioProcessManager() {
  return extFactory()->getInstanceAs<QueloRtcAudioProcessManager>(kQueloRtcAudioProcessManager);
}

void QueloRtcRoomApi::setVideoProcessor(std::shared_ptr<RTCVideoBufferInput> processor) {
  // A null pointer fails this cast just as a wrong type does: the error is logged and the
  // processor set before stays in place.
  auto node = std::dynamic_pointer_cast<RTCVideoBufferNode>(processor);
  if (!node) {
    logf(Level::Error, "[RTC] setVideoProcessor error: not QueloVideoBufferNode: %p",
         static_cast<const void*>(processor.get()));
    return;
  }
  std::lock_guard lock(stateMutex_);
  customVideoProcessor_ = std::move(node);
}

std::shared_ptr<RTCVideoBufferNode> QueloRtcRoomApi::customVideoProcessor() const {
  std::lock_guard lock(stateMutex_);
  return customVideoProcessor_;
}

// ---- Camera ----

void QueloRtcRoomApi::startPreview() {
  auto client = rtcClient();
  if (!client) {
    // A session made early only so that the camera exists; the log-in replaces it.
    client = createClient(options());
    std::lock_guard lock(stateMutex_);
    rtcClient_ = client;
  }
  if (!mediaDevice_->cameraCapturer()) {
    // Waiting is needed because the next line asks for the capturer again and would find none if
    // its creation were still queued.
    onSessionQueueAndWait(client, [](RTCClient& c) { c.createCameraCapturer(); });
  }
  if (auto camera = mediaDevice_->cameraCapturer()) camera->startCapture();
}

void QueloRtcRoomApi::stopPreview() {
  if (auto camera = mediaDevice_->cameraCapturer()) camera->stopCapture();
}

void QueloRtcRoomApi::switchCamera() {
  reportRoomEventInfo("SWITCH_CAMERA");
  auto camera = mediaDevice_->cameraController();
  if (!camera) return;
  camera->switchCamera();
  // The face the camera really uses now: a switch the camera could not make leaves it as it was.
  if (auto preview = localPreview()) preview->setCameraFace(camera->usingFrontCamera());
}

// Saves the face the camera ends up with, not the one asked for. If the setting is back, front is
// requested and the camera cannot switch, inUse is false and the setting stays back, so the next
// request for front tries again. Without a camera the requested face is saved as it is.
void QueloRtcRoomApi::setCameraFace(bool front) {
  if (settings_->usingFrontCamera() == front) return;
  auto camera = mediaDevice_->cameraController();
  if (camera && camera->usingFrontCamera() != front) camera->switchCamera();
  const bool inUse = camera ? camera->usingFrontCamera() : front;
  settings_->setUsingFrontCamera(inUse);
  if (auto preview = localPreview()) preview->setCameraFace(inUse);
}

void QueloRtcRoomApi::cameraFocusWithPoint(double x, double y, double width, double height) {
  auto camera = mediaDevice_->cameraController();
  // Both sizes are divisors below, so zero must not pass. In a 400 by 600 view, a touch at x 100,
  // y 300 gives 300 / 600 = 0.5 and 1 - 100 / 400 = 0.75.
  if (!camera || width <= 0 || height <= 0) return;
  // The camera's sensor is turned a quarter against the view.
  camera->setCameraFocusPoint(y / height, 1.0 - x / width);
}

// Toggles by asking the session whether video is streaming: yes means mute, no means unmute. It
// blocks until the session queue answers and needs a session, whereas muteCamera(bool) updates
// flag, preview and capture without one.
void QueloRtcRoomApi::muteCamera() {
  auto client = rtcClient();
  if (!client) return;
  const bool streaming = onSessionQueueSync(
      client, [](RTCClient& c) { return c.isMediaStreamingEnabledOfTarget(kVideoTarget); });
  muteCamera(streaming);
}

void QueloRtcRoomApi::muteCamera(bool mute) {
  {
    std::lock_guard lock(stateMutex_);
    // The flag and mute are opposites, so a difference means the wanted state is already there.
    // With the camera on, mute false returns here and mute true goes on. Test and change share one
    // lock, so of two equal calls at the same time one does the work.
    if (options_.isEnableCamera != mute) return;
    options_.isEnableCamera = !mute;
  }
  reportRoomEventInfo("MUTE_CAMERA");
  setMediaStreaming(!mute, kVideoTarget);
  if (auto preview = localPreview()) preview->setEnabled(!mute);
  if (auto camera = mediaDevice_->cameraCapturer()) {
    if (mute) {
      camera->stopCapture();
    } else {
      camera->startCapture();
    }
  }
  std::shared_ptr<QRTCMediaRecorder> recorder;
  {
    std::lock_guard lock(stateMutex_);
    recorder = mediaRecorder_;
  }
  if (recorder) recorder->muteCameraSource(mute);
}

// ---- Microphone and speaker ----

void QueloRtcRoomApi::muteMicphone() { muteMicphone(options().isEnableMicphone); }

// The overload without a parameter passes the current isEnableMicphone flag as mute, which flips
// the state without asking the session. The test below works as in muteCamera(bool).
void QueloRtcRoomApi::muteMicphone(bool mute) {
  {
    std::lock_guard lock(stateMutex_);
    if (options_.isEnableMicphone != mute) return;
    options_.isEnableMicphone = !mute;
  }
  reportRoomEventInfo("MUTE_MICPHONE");
  if (auto client = rtcClient()) {
    onSessionQueue(client, [enabled = !mute](RTCClient& c) {
      c.setIsEnableMicphone(enabled);
      c.enableMediaStreaming(enabled, kAudioTarget);
    });
  }
  // The audio session is muted even when there is no client to tell.
  RTCAudioSession::sharedInstance().setIsMicphoneMute(mute);
}

void QueloRtcRoomApi::muteSpeaker(bool mute) {
  RTCAudioSession::sharedInstance().setIsAudioSpeakerMute(mute);
}

int32_t QueloRtcRoomApi::enableLocalAudio(bool enable) {
  RTCAudioSession::sharedInstance().setDisableAudioLocalCapture(!enable);
  return 0;
}

bool QueloRtcRoomApi::isSpeakerOn() const { return mediaDevice_->isSpeakerOn(); }

void QueloRtcRoomApi::setAudioRecordDelegate(
    std::weak_ptr<QueloRtcApiAudioRecordDelegate> delegate) {
  mediaDevice_->setAudioRecordDelegate(std::move(delegate));
}

void QueloRtcRoomApi::setAudioSessionDelegate(
    std::weak_ptr<QueloRtcRoomApiAudioSessionDelegate> delegate) {
  mediaDevice_->setAudioSessionDelegate(std::move(delegate));
}

// Stores the wanted port for later use, for example by setSoundMode, and leaves the audio session
// alone. switchAudioCategaryWithSpeaker does the reverse: it configures the device at once and
// writes nothing to options_.
void QueloRtcRoomApi::presetLoudSpeaker(bool speaker) {
  std::lock_guard lock(stateMutex_);
  options_.portOverride =
      speaker ? kRTCAudioSessionPortOverrideSpeaker : kRTCAudioSessionPortOverrideNone;
}

void QueloRtcRoomApi::switchAudioCategaryWithSpeaker(bool speaker) {
  logf(Level::Info, "[Audio] switchAudioCategaryWithSpeaker: %d", speaker ? 1 : 0);
  const auto o = options();
  mediaDevice_->configAudioSessionWithOverride(
      speaker ? kRTCAudioSessionPortOverrideSpeaker : kRTCAudioSessionPortOverrideNone,
      o.enablePlayStereo, !o.disableAudioMixWithOthers, o.audioSampleRate, nullptr);
}

// Stores the mode, then switches the output if an audio track exists. The locked block ends before
// trackFor(), which waits on the session queue.
void QueloRtcRoomApi::setSoundMode(int64_t mode) {
  uint64_t portOverride = 0;
  {
    std::lock_guard lock(stateMutex_);
    options_.rtcSoundMode = mode;
    portOverride = options_.portOverride;
  }
  if (!trackFor(kAudioTarget)) return;
  // switchLoundSpeaker() takes no direction, so it is called just when the stored port differs
  // from the one the mode wants. Mode 0 wants the speaker: port None switches, port Speaker does
  // not. Mode 1 is the mirror case, and other modes are stored without a switch.
  const bool toSpeaker = mode == 0 && portOverride == kRTCAudioSessionPortOverrideNone;
  const bool toDefault = mode == 1 && portOverride == kRTCAudioSessionPortOverrideSpeaker;
  if (toSpeaker || toDefault) switchLoundSpeaker();
}

void QueloRtcRoomApi::setAudioSessionMode(const std::string& mode) {
  auto& session = RTCAudioSession::sharedInstance();
  // RTCAudioSession requires its configuration lock around setMode(). A failed change is logged
  // and falls through, so the unlock is reached on both paths.
  session.lockForConfiguration();
  std::string error;
  if (!session.setMode(mode, &error)) {
    logf(Level::Error, "Error set audiosession mode: %s  setting_mode:%s", error.c_str(),
         mode.c_str());
  }
  session.unlockForConfiguration();
}
