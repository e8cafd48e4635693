/*
 * Starts, retunes and stops screen sharing for the room facade. A start outside an app extension
 * puts a capturer into mediaCapturerDict_ under the screen target's name, where later stop and
 * update calls look it up; publishing runs as a step on the session's queue. The outcome comes
 * back through the two capturer callbacks, which tell the application and undo the publishing or
 * the share user id. stateMutex_ guards the dictionary and options and is released before the
 * capturer, the session or the delegate is called.
 */
#include <algorithm>

#include "sdk/extension/quelo_plugins.h"
#include "sdk/quelo_rtc_room_api.h"
#include "sdk/quelo_rtc_room_main_queue.h"

namespace {

// Serves both as the session's media target name and as the key in mediaCapturerDict_, so the two
// uses must keep the same text.
constexpr const char* kScreenVideo = "video_screen";
constexpr const char* kScreenAudio = "audio_screen";
constexpr int64_t kSystemCaptureType = 3;

// Screen-share volumes are percentages; the audio source takes a gain, which the session keeps
// between silence and its own ceiling.
constexpr double kPercent = 100.0;

}  // namespace

// Returns a shared pointer, so the capturer stays alive for the caller after the lock is gone. The
// result is null when nothing is stored or the stored capturer is of another kind.
std::shared_ptr<RTCScreenVideoCapturer> QueloRtcRoomApi::screenCapturer() const {
  std::lock_guard lock(stateMutex_);
  auto it = mediaCapturerDict_.find(kScreenVideo);
  if (it == mediaCapturerDict_.end()) return nullptr;
  return std::dynamic_pointer_cast<RTCScreenVideoCapturer>(it->second);
}

// A stored capturer in state 0 counts as not running, so a new start may replace it.
bool QueloRtcRoomApi::isScreenCaptureRunning() const {
  auto capturer = screenCapturer();
  return capturer && capturer->captureState() != 0;
}

void QueloRtcRoomApi::setRunningAsAppExtension(bool appExtension) {
  std::lock_guard lock(stateMutex_);
  options_.isAppExtension = appExtension;
}

void QueloRtcRoomApi::notifyShareScreenStart(int32_t result) {
  if (auto d = delegate()) d->onShareScreenStartComplete(result);
}

// Reports each refusal to the delegate itself, so a caller only has to return on false.
bool QueloRtcRoomApi::checkScreenShareStart() {
  if (!rtcClient()) {
    notifyShareScreenStart(RtcScreenShareResultNoClient);
    return false;
  }
  if (isScreenCaptureRunning()) {
    notifyShareScreenStart(RtcScreenShareResultAlreadyRunning);
    return false;
  }
  return true;
}

void QueloRtcRoomApi::publishScreen() {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [](RTCClient& c) { c.publishStreamingForMediaTarget(kScreenVideo); });
  }
}

void QueloRtcRoomApi::stopPublishingScreen() {
  if (auto client = rtcClient()) {
    onSessionQueue(client, [](RTCClient& c) {
      c.stopPublishStreamingForMediaTargets({kScreenAudio, kScreenVideo});
    });
  }
}

void QueloRtcRoomApi::startShareAppScreen() {
  if (!checkScreenShareStart()) return;
  // Without the plug-in the target is published without a capturer of its own.
  if (auto capturer =
          extFactory()->createInstanceAs<RTCScreenVideoCapturer>(kRTCScreenAppCapturer)) {
    capturer->setDelegate(weak_from_this());
    capturer->enableLog(verboseLogging());
    // The lock ends with this block, before publishScreen, which may run its step at once on the
    // calling thread.
    std::lock_guard lock(stateMutex_);
    mediaCapturerDict_[kScreenVideo] = capturer;
  }
  publishScreen();
}

void QueloRtcRoomApi::startShareSystemScreenWithAppGroup(const std::string& appGroup) {
  // Inside the extension the target is published straight away, without a capturer and without the
  // start check; the host branch below sets up a capturer and publishes nothing here.
  if (options().isAppExtension) {
    publishScreen();
    return;
  }
  if (!checkScreenShareStart()) return;
  auto capturer =
      extFactory()->createInstanceAs<RTCScreenVideoCapturer>(kRTCScreenSystemHostCapturer);
  if (!capturer) return;
  capturer->setDelegate(weak_from_this());
  capturer->enableLog(verboseLogging());
  const auto [appId, token] = processCredentials();
  std::string roomName;
  int64_t shareUserId = 0;
  std::shared_ptr<RtcParameterSettings> params;
  {
    // Copies what the setup needs, so that the capturer is called without the lock held.
    std::lock_guard lock(stateMutex_);
    roomName = roomName_;
    shareUserId = options_.systemScreenShareUserId;
    params = rtcParamSettings_;
  }
  capturer->setupSystemScreenShareAppGroup(appGroup, appId, token, roomName, shareUserId,
                                           params ? *params : RtcParameterSettings{}, settings_);
  std::lock_guard lock(stateMutex_);
  mediaCapturerDict_[kScreenVideo] = capturer;
}

// Only asks the capturer to stop. The dictionary entry goes in rtcScreenVideoCapturerDidStopped.
void QueloRtcRoomApi::stopShareScreen() {
  auto capturer = screenCapturer();
  if (capturer && capturer->captureState() != 0) capturer->stopCapture();
}

// Returns -1 when no capture is running and 0 otherwise, even without a session client.
int32_t QueloRtcRoomApi::updateScreenShareParams(const QRTCScreenShareParams& params) {
  auto capturer = screenCapturer();
  if (!capturer || capturer->captureState() == 0) return -1;
  if (!options().isAppExtension && capturer->captureType() == kSystemCaptureType) {
    capturer->updateScreenShareParams(params);
    return 0;
  }
  auto client = rtcClient();
  if (!client) return 0;
  const auto& video = params.videoCaptureParams;
  // Zero means "leave as it is", and a size needs both sides: 1280 by 0 changes nothing.
  if (video.videoFps != 0) capturer->setFps(video.videoFps);
  if (video.videoWidth != 0 && video.videoHeight != 0) {
    capturer->setResolution(video.videoWidth, video.videoHeight);
  }
  // Read back after the update, so a request with videoFps 0 still hands the capturer's own rate
  // to setMaxBitrate.
  const int32_t fps = capturer->fps();
  onSessionQueue(client, [params, fps](RTCClient& c) {
    if (auto audio =
            std::dynamic_pointer_cast<RTCAudioTrack>(c.trackForMediaTarget(kScreenAudio))) {
      audio->setIsEnabled(params.enableAudioCapture);
      // A volume of 50 becomes a gain of 0.5; the cast comes before the division so that the
      // fraction survives.
      const double gain = static_cast<double>(params.audioCaptureParams.volume) / kPercent;
      c.setVolume(static_cast<float>(gain), audio);
    }
    if (auto screen = c.trackForMediaTarget(kScreenVideo)) {
      screen->setIsEnabled(params.enableVideoCapture);
    }
    const int32_t bitrate = params.videoCaptureParams.videoBitrate;
    if (bitrate != 0) c.setMaxBitrate(bitrate, fps, kScreenVideo);
  });
  return 0;
}

void QueloRtcRoomApi::rtcScreenVideoCapturerDidStartCompleted(RTCScreenVideoCapturer& capturer,
                                                              const RtcCaptureError* error) {
  if (error) {
    notifyShareScreenStart(static_cast<int32_t>(error->code));
    stopPublishingScreen();
    return;
  }
  if (capturer.captureType() == kSystemCaptureType) {
    if (auto client = rtcClient()) {
      client->setSystemScreenSharingUserId(options().systemScreenShareUserId);
    }
  }
  notifyShareScreenStart(RtcScreenShareResultStarted);
}

void QueloRtcRoomApi::rtcScreenVideoCapturerDidStopped(RTCScreenVideoCapturer& capturer,
                                                       const RtcCaptureError* error) {
  // Types 1 and 2 withdraw the published targets. Any other type, such as system capture (3),
  // instead clears the user id that the start callback had set.
  const int64_t type = capturer.captureType();
  if (type == 1 || type == 2) {
    stopPublishingScreen();
  } else if (auto client = rtcClient()) {
    client->setSystemScreenSharingUserId(0);
  }
  {
    // Erased before the delegate hears of the stop, so a restart from that callback finds no old
    // capturer.
    std::lock_guard lock(stateMutex_);
    mediaCapturerDict_.erase(kScreenVideo);
  }
  removeCaptureController(kScreenVideo);
  if (auto d = delegate()) d->onShareScreenStopped(error ? static_cast<int32_t>(error->code) : 0);
}
