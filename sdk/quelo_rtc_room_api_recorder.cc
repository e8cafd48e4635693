/*
 * Creates the media recorder on demand and feeds it pictures. When the recorder reports its video
 * input ready, the camera controller is connected and, if the input mixes several sources, the
 * local and remote users are registered. Remote frames then arrive through remoteVideoView, tagged
 * with the user ID of their view.
 */
#include "sdk/quelo_rtc_room_api.h"

std::shared_ptr<QRTCMediaRecorder> QueloRtcRoomApi::getRtcMediaRecorder() {
  std::shared_ptr<RTCExtensionFactory> factory = extFactory();
  std::shared_ptr<QRTCMediaRecorder> recorder;
  {
    std::lock_guard lock(stateMutex_);
    if (mediaRecorder_) return mediaRecorder_;
    mediaRecorder_ = recorder = std::make_shared<QRTCMediaRecorder>();
  }
  recorder->setExtFactory(factory);
  // The recorder gets a weak reference back to this object, so the two do not keep each other
  // alive.
  recorder->setPrivateDelegate(weak_from_this());
  mediaDevice_->setAudioRecordDelegate(recorder);
  recorder->setMediaRecorderAudioSessionDelegate(mediaDevice_);
  return recorder;
}

void QueloRtcRoomApi::destroyMediaRecorder() {
  std::shared_ptr<QRTCMediaRecorder> recorder;
  {
    std::lock_guard lock(stateMutex_);
    // Taking the pointer out under the lock means that one caller gets to destroy it, and the next
    // getRtcMediaRecorder() builds a new one.
    recorder = std::exchange(mediaRecorder_, nullptr);
  }
  if (recorder) recorder->destroy();
}

std::shared_ptr<RTCVideoBufferMultiInput> QueloRtcRoomApi::recorderMultiInput() const {
  std::shared_ptr<QRTCMediaRecorder> recorder;
  {
    // Callers may already hold remoteStreamMutex_, so stateMutex_ is the inner lock and must not
    // be held while taking the other.
    std::lock_guard lock(stateMutex_);
    recorder = mediaRecorder_;
  }
  if (!recorder) return nullptr;
  return std::dynamic_pointer_cast<RTCVideoBufferMultiInput>(recorder->videoRecorder());
}

void QueloRtcRoomApi::qrtcMediaRecorder(QRTCMediaRecorder& recorder,
                                        std::shared_ptr<RTCVideoBufferInput> videoRecorderReady) {
  std::shared_ptr<RTCCaptureController> camera;
  bool hasCamera = false;
  int64_t userId = 0;
  {
    std::lock_guard lock(stateMutex_);
    auto it = captureControllerDict_.find(kVideoTarget);
    hasCamera = it != captureControllerDict_.end();
    // Only the SDK's own controller can feed a recorder.
    if (hasCamera) camera = std::dynamic_pointer_cast<RTCCaptureController>(it->second);
    userId = userId_;
  }
  if (camera) camera->setRecorder(videoRecorderReady);
  auto mix = std::dynamic_pointer_cast<RTCVideoBufferMultiInput>(videoRecorderReady);
  if (!mix) return;
  recorder.setLocalUserId(userId);
  if (hasCamera) mix->addSource(userId);
  std::lock_guard lock(remoteStreamMutex_);
  for (const auto& [key, record] : remoteStreamInfoDict_.records()) {
    // Users without a view are skipped, since remote frames reach the mix through views.
    if (record && record->remoteVideoView && record->userId) mix->addSource(*record->userId);
  }
}

void QueloRtcRoomApi::remoteVideoView(RTCRemoteVideoView& view,
                                      std::shared_ptr<RtcVideoFrame> didRenderedFrame) {
  if (auto mix = recorderMultiInput())
    mix->inputVideoFrame(std::move(didRenderedFrame), view.userId());
}
