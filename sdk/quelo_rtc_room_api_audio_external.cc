/*
 * Adapters that let the engine drive audio devices and an audio processor supplied by the
 * application. The record and player adapters ask the delegate for a device once, in their
 * constructors, keep only a weak reference, and forward each later call to it. An absent device,
 * an unimplemented operation and a refusal all reach the engine as a plain failure. The processor
 * adapter does likewise with the audio-process extension, and also tells it which audio unit is in
 * use.
 */
#include "sdk/quelo_rtc_room_api_audio_external.h"

namespace {

template <typename Device, typename Call>
bool answer(const std::weak_ptr<Device>& weak, Call call) {
  // The locked pointer keeps the device alive until the call returns, even if the application
  // drops it meanwhile.
  auto device = weak.lock();
  return device && call(*device).value_or(false);
}

}  // namespace

QueloRtcRoomApiAudioExternalRecord::QueloRtcRoomApiAudioExternalRecord(
    const std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate>& delegate,
    std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) {
  // Only a weak reference remains after this statement, so a device that the application does not
  // itself hold expires at once and later calls fail. With no delegate, the client is not passed
  // on.
  if (delegate) deviceDelegate_ = delegate->createExternalRecord(std::move(client));
}

bool QueloRtcRoomApiAudioExternalRecord::initializeExternalRecordFormat(
    const AudioStreamBasicDescription* format) {
  return answer(deviceDelegate_,
                [format](auto& d) { return d.initializeExternalRecordFormat(format); });
}

bool QueloRtcRoomApiAudioExternalRecord::uninitializeExternalRecord() {
  return answer(deviceDelegate_, [](auto& d) { return d.uninitializeExternalRecord(); });
}

bool QueloRtcRoomApiAudioExternalRecord::startExternalRecord() {
  return answer(deviceDelegate_, [](auto& d) { return d.startExternalRecord(); });
}

bool QueloRtcRoomApiAudioExternalRecord::stopExternalRecord() {
  return answer(deviceDelegate_, [](auto& d) { return d.stopExternalRecord(); });
}

OSStatus QueloRtcRoomApiAudioExternalRecord::onRenderData(uint32_t* flags,
                                                          const AudioTimeStamp* time,
                                                          uint32_t busNum, uint32_t numFrames,
                                                          AudioBufferList* ioData) {
  auto device = deviceDelegate_.lock();
  if (!device) return -1;
  // OSStatus uses 0 for success, so the boolean helper does not fit here; a missing device and an
  // unimplemented callback both give -1.
  return device->onRenderData(flags, time, busNum, numFrames, ioData).value_or(-1);
}

QueloRtcRoomApiAudioExternalPlayer::QueloRtcRoomApiAudioExternalPlayer(
    const std::shared_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate>& delegate,
    std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) {
  if (delegate) deviceDlegate_ = delegate->createExternalPlayer(std::move(client));
}

bool QueloRtcRoomApiAudioExternalPlayer::initializeExternalPlayerFormat(
    const AudioStreamBasicDescription* format) {
  return answer(deviceDlegate_,
                [format](auto& d) { return d.initializeExternalPlayerFormat(format); });
}

bool QueloRtcRoomApiAudioExternalPlayer::uninitializeExternalPlayer() {
  return answer(deviceDlegate_, [](auto& d) { return d.uninitializeExternalPlayer(); });
}

bool QueloRtcRoomApiAudioExternalPlayer::startExternalPlayer() {
  return answer(deviceDlegate_, [](auto& d) { return d.startExternalPlayer(); });
}

bool QueloRtcRoomApiAudioExternalPlayer::stopExternalPlayer() {
  return answer(deviceDlegate_, [](auto& d) { return d.stopExternalPlayer(); });
}

bool QueloRtcRoomApiAudioExternalProcess::initializeExternalFormat(
    const AudioStreamBasicDescription* format) {
  auto manager = audioProcessManager();
  if (!manager) return false;
  // The component type and maker are fixed; only the subtype follows the stereo flag, so
  // setEnablePlayStereo must be called before this to have effect.
  AudioComponentDescription description;
  description.componentType = kAudioUnitType_Output;
  description.componentSubType =
      enablePlayStereo_ ? kAudioUnitSubType_RemoteIO : kAudioUnitSubType_VoiceProcessingIO;
  description.componentManufacturer = kAudioUnitManufacturerSystem;
  return manager->setupWithFormat(format, description);
}

void QueloRtcRoomApiAudioExternalProcess::processBuffer(const AudioBuffer* buffer,
                                                        AudioBuffer* toBuffer) {
  // If the extension is gone, toBuffer is left as the caller passed it.
  if (auto manager = audioProcessManager()) manager->processBuffer(buffer, toBuffer);
}
