/*
 * Runs an audio unit on record and player devices obtained from the audio session. Init fetches
 * the devices, Initialize stores the rate, and StartUnitRecordOrPlay changes direction by a full
 * stop, uninitialise, reinitialise and start. Device callbacks arrive at OnRecordData and
 * OnGetPlayoutData, which hand them to the observer with its status returned unchanged, while
 * Render goes the other way and pulls a captured block from the record device. The two started
 * flags are shared state: they choose which devices Start and Stop touch.
 */
#include "webrtc/sdk/audio/external_voice_processing_audio_unit.h"

#include "platform/audio/rtc_audio_session.h"
#include "platform/log/log.h"

namespace webrtc {

using platform::log::Level;
using platform::log::logf;

// Called before anything changes, so the two flags show the directions in force until this
// request.
void AudioUnitImp::logStartUnitRecordOrPlay(bool record, bool playout) const {
  logf(Level::Info,
       "StartUnitRecordOrPlay record = %d recordStarted_ = %d, playout =%d playStarted_ = %d.",
       record, recordStarted_, playout, playStarted_);
}

ExternalVoiceProcessingAudioUnit::ExternalVoiceProcessingAudioUnit(
    VoiceProcessingAudioUnitObserver* observer)
    : AudioUnitImp(observer),
      recordClient_(std::make_shared<RTCExternalAudioRecordClient>(this)),
      playerClient_(std::make_shared<RTCExternalAudioPlayerClient>(this)) {}

ExternalVoiceProcessingAudioUnit::~ExternalVoiceProcessingAudioUnit() {
  // A started unit is stopped first so that its devices are then uninitialised too.
  if (state_ == kStarted) Stop();
  if (state_ == kInitialized) Uninitialize();
  // A device that still holds its client reaches nothing from now on.
  recordClient_->detach();
  playerClient_->detach();
}

// Both devices are required, even if just one direction is used later.
bool ExternalVoiceProcessingAudioUnit::Init() {
  auto& session = RTCAudioSession::sharedInstance();
  recordDevice_ = session.createExternalRecord(recordClient_);
  if (!recordDevice_) return false;
  playerDevice_ = session.createExternalPlayer(playerClient_);
  if (!playerDevice_) return false;
  state_ = kInitialized;
  return true;
}

// Touches no device: the rate reaches them at the next ReInitialize, through GetFormat. After
// Initialize(44100) that format is 16-bit mono at 44100 Hz.
bool ExternalVoiceProcessingAudioUnit::Initialize(double sampleRate) {
  sampleRate_ = sampleRate;
  state_ = kInitialized;
  return true;
}

// An unwanted direction is skipped, so ReInitialize(false, false) succeeds without calling a
// device.
bool ExternalVoiceProcessingAudioUnit::ReInitialize(bool record, bool playout) {
  const auto format = GetFormat();
  if (record && !(recordDevice_ && recordDevice_->initializeExternalRecordFormat(&format))) {
    return false;
  }
  if (playout && !(playerDevice_ && playerDevice_->initializeExternalPlayerFormat(&format))) {
    return false;
  }
  state_ = kInitialized;
  return true;
}

bool ExternalVoiceProcessingAudioUnit::Start() {
  logf(Level::Info, "Starting audio unit.");
  // The flags are input here, not a result: they must already hold the wanted directions.
  if (recordStarted_ && !(recordDevice_ && recordDevice_->startExternalRecord())) return false;
  if (playStarted_ && !(playerDevice_ && playerDevice_->startExternalPlayer())) return false;
  state_ = kStarted;
  return true;
}

// Leaves both flags as they are, so a later Start resumes the same directions.
bool ExternalVoiceProcessingAudioUnit::Stop() {
  logf(Level::Info, "Stopping audio unit.");
  if (recordStarted_ && !(recordDevice_ && recordDevice_->stopExternalRecord())) return false;
  if (playStarted_ && !(playerDevice_ && playerDevice_->stopExternalPlayer())) return false;
  state_ = kInitialized;
  return true;
}

// Unlike Stop, this ignores the flags and needs both devices to be present.
bool ExternalVoiceProcessingAudioUnit::Uninitialize() {
  logf(Level::Info, "Unintializing audio unit.");
  if (!(recordDevice_ && recordDevice_->uninitializeExternalRecord())) return false;
  if (!(playerDevice_ && playerDevice_->uninitializeExternalPlayer())) return false;
  state_ = kUninitialized;
  return true;
}

bool ExternalVoiceProcessingAudioUnit::StartUnitRecordOrPlay(bool record, bool playout) {
  logStartUnitRecordOrPlay(record, playout);
  // Stop must see the old flags, so they change only after it. Going from record alone to (true,
  // true) stops the record device, uninitialises and reinitialises both, then starts both.
  if ((recordStarted_ || playStarted_) && !Stop()) return false;
  if (!Uninitialize()) return false;
  if (!ReInitialize(record, playout)) return false;
  const bool previousRecord = recordStarted_;
  const bool previousPlay = playStarted_;
  recordStarted_ = record;
  playStarted_ = playout;
  if (Start()) return true;
  recordStarted_ = previousRecord;
  playStarted_ = previousPlay;
  return false;
}

OSStatus ExternalVoiceProcessingAudioUnit::Render(uint32_t* flags, const AudioTimeStamp* time,
                                                  uint32_t busNumber, uint32_t numFrames,
                                                  AudioBufferList* ioData) {
  // Without a record device there is nothing to pull, and the list is left untouched.
  if (!recordDevice_) return -1;
  return recordDevice_->onRenderData(flags, time, busNumber, numFrames, ioData);
}

OSStatus ExternalVoiceProcessingAudioUnit::OnRecordData(uint32_t* flags, const AudioTimeStamp* time,
                                                        uint32_t busNum, uint32_t numFrames,
                                                        AudioBufferList* ioData) {
  return observer_->OnDeliverRecordedData(flags, time, busNum, numFrames, ioData);
}

OSStatus ExternalVoiceProcessingAudioUnit::OnGetPlayoutData(uint32_t* flags,
                                                            const AudioTimeStamp* time,
                                                            uint32_t busNum, uint32_t numFrames,
                                                            AudioBufferList* ioData) {
  return observer_->OnGetPlayoutData(flags, time, busNum, numFrames, ioData);
}

}  // namespace webrtc
