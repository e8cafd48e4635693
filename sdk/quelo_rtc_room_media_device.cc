#include "sdk/quelo_rtc_room_media_device.h"

const std::vector<std::string>& QueloRtcRoomMediaDevice::audioDeviceErrorNames() {
  static const std::vector<std::string> names = {
      "QRTC_iOS_ADM_Property_EnableIO_Input_Error",
      "QRTC_iOS_ADM_Property_AllocateBuffer_Output_Error",
      "QRTC_iOS_ADM_Property_SetInputCallback_Global_Error",
      "QRTC_iOS_ADM_Property_StreamFormat_Output_Error",
      "QRTC_iOS_ADM_Property_EnableIO_Output_Error",
      "QRTC_iOS_ADM_Property_SetRenderCallback_Input_Error",
      "QRTC_iOS_ADM_Property_StreamFormat_Input_Error",
      "QRTC_iOS_ADM_AudioUnitInitialize_Error",
      "QRTC_iOS_ADM_BYPASS_Error",
  };
  return names;
}

const std::vector<std::string>& QueloRtcRoomMediaDevice::audioSessionConfigErrorNames() {
  static const std::vector<std::string> names = {
      "QRTC_iOS_Configuration_checkLock_Error",
      "QRTC_iOS_Configuration_category_Error",
      "QRTC_iOS_Configuration_mode_Error",
      "QRTC_iOS_Configuration_category_options_Error",
      "QRTC_iOS_Configuration_sample_rate_Error",
      "QRTC_iOS_Configuration_buffer_duration_Error",
      "QRTC_iOS_Configuration_setActive_Error",
      "QRTC_iOS_Configuration_preferred_input_number_Error",
      "QRTC_iOS_Configuration_preferred_output_number_Error",
  };
  return names;
}

QueloRtcRoomMediaDevice::~QueloRtcRoomMediaDevice() {
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

std::shared_ptr<platform::DispatchQueue> QueloRtcRoomMediaDevice::configurationQueue() {
  static const auto queue = platform::DispatchQueue::create("rtc.audiosession");
  return queue;
}

void QueloRtcRoomMediaDevice::configAudioSessionNotificationWithHandler(
    NotificationHandler handler) {
  auto shared = std::make_shared<NotificationHandler>(std::move(handler));
  std::vector<platform::NotificationCenter::Token> previous;
  {
    std::lock_guard lock(mutex_);
    handler_ = shared;
    previous.swap(observers_);
  }
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto token : previous) center.removeObserver(token);
  std::vector<platform::NotificationCenter::Token> tokens;
  // The handler is shared with the observers, so a notification posted while the device goes
  // away still finds it alive.
  for (const auto* names : {&audioDeviceErrorNames(), &audioSessionConfigErrorNames()}) {
    for (const auto& name : *names) {
      tokens.push_back(
          center.addObserver(name, [shared](const platform::Notification& n) { (*shared)(n); }));
    }
  }
  std::lock_guard lock(mutex_);
  observers_ = std::move(tokens);
}

void QueloRtcRoomMediaDevice::configAudioSessionWithOverride(uint64_t portOverride,
                                                             bool enableStereo, bool mixWithOthers,
                                                             double sampleRate,
                                                             ConfigurationCompletion completion) {
  (void)portOverride;
  (void)enableStereo;
  configurationQueue()->async([mixWithOthers, sampleRate, completion = std::move(completion)] {
    auto& session = RTCAudioSession::sharedInstance();
    session.lockForConfiguration();
    RTCAudioSessionConfiguration configuration = session.configuration();
    configuration.category = kRTCAudioSessionCategoryPlayAndRecord;
    configuration.mixWithOthers = mixWithOthers;
    configuration.sampleRate = sampleRate;
    session.setConfiguration(configuration);
    session.unlockForConfiguration();
    if (completion) completion(session);
  });
}

bool QueloRtcRoomMediaDevice::isSpeakerOn() const {
  return RTCAudioSession::sharedInstance().currentOutputPortType() ==
         kRTCAudioSessionPortBuiltInSpeaker;
}

std::shared_ptr<QueloCameraController> QueloRtcRoomMediaDevice::cameraController() const {
  std::lock_guard lock(mutex_);
  return cameraController_.lock();
}

void QueloRtcRoomMediaDevice::setCameraController(std::weak_ptr<QueloCameraController> controller) {
  std::lock_guard lock(mutex_);
  cameraController_ = std::move(controller);
}

std::shared_ptr<QueloVideoCapturer> QueloRtcRoomMediaDevice::cameraCapturer() const {
  std::lock_guard lock(mutex_);
  return cameraCapturer_.lock();
}

void QueloRtcRoomMediaDevice::setCameraCapturer(std::weak_ptr<QueloVideoCapturer> capturer) {
  std::lock_guard lock(mutex_);
  cameraCapturer_ = std::move(capturer);
}

void QueloRtcRoomMediaDevice::audioSessionDidStartPlayOrRecord(RTCAudioSession& session) {
  session.setIsAudioEnabled(true);
}

void QueloRtcRoomMediaDevice::audioSessionDidStopPlayOrRecord(RTCAudioSession& session) {
  session.setIsAudioEnabled(false);
}
