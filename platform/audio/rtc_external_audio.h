#pragma once

#include <memory>
#include <mutex>

#include "platform/audio/rtc_audio_types.h"

// The audio devices that an application supplies in place of the platform's audio unit, and the
// clients through which those devices drive the audio device's callbacks.

// The external audio unit: what its clients call when a device has audio or wants audio.
class ExternalAudioUnitObserver {
 public:
  virtual ~ExternalAudioUnitObserver() = default;
  virtual OSStatus OnRecordData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                                uint32_t numFrames, AudioBufferList* ioData) = 0;
  virtual OSStatus OnGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                                    uint32_t numFrames, AudioBufferList* ioData) = 0;
};

// What a record device calls whenever it has captured `numFrames` frames.
class RTCExternalAudioRecordClientDelegate {
 public:
  virtual ~RTCExternalAudioRecordClientDelegate() = default;
  virtual OSStatus onRecordData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                                uint32_t numFrames, AudioBufferList* ioData) = 0;
};

// What a player device calls to have a block filled with audio to play.
class RTCExternalAudioPlayerClientDelegate {
 public:
  virtual ~RTCExternalAudioPlayerClientDelegate() = default;
  virtual OSStatus onGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                                    uint32_t numFrames, AudioBufferList* ioData) = 0;
};

// Forwards a device's calls to the unit that made it. The unit detaches the client before it
// goes away, so a device that keeps its client past the unit's life gets −1 instead of reaching
// freed memory.
class RTCExternalAudioClient {
 public:
  explicit RTCExternalAudioClient(ExternalAudioUnitObserver* observer) : observer_(observer) {}
  void detach() {
    std::lock_guard lock(mutex_);
    observer_ = nullptr;
  }

 protected:
  template <typename Call>
  OSStatus forward(Call call) {
    std::lock_guard lock(mutex_);
    return observer_ ? call(*observer_) : -1;
  }

 private:
  std::mutex mutex_;
  ExternalAudioUnitObserver* observer_;
};

class RTCExternalAudioRecordClient : public RTCExternalAudioRecordClientDelegate,
                                     public RTCExternalAudioClient {
 public:
  using RTCExternalAudioClient::RTCExternalAudioClient;
  OSStatus onRecordData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                        uint32_t numFrames, AudioBufferList* ioData) override {
    return forward([&](ExternalAudioUnitObserver& unit) {
      return unit.OnRecordData(flags, time, busNum, numFrames, ioData);
    });
  }
};

class RTCExternalAudioPlayerClient : public RTCExternalAudioPlayerClientDelegate,
                                     public RTCExternalAudioClient {
 public:
  using RTCExternalAudioClient::RTCExternalAudioClient;
  OSStatus onGetPlayoutData(uint32_t* flags, const AudioTimeStamp* time, uint32_t busNum,
                            uint32_t numFrames, AudioBufferList* ioData) override {
    return forward([&](ExternalAudioUnitObserver& unit) {
      return unit.OnGetPlayoutData(flags, time, busNum, numFrames, ioData);
    });
  }
};

// The devices themselves. Each operation of these bases does nothing and refuses; real devices
// are subclasses.
class RTCExternalAudioRecordDevice {
 public:
  virtual ~RTCExternalAudioRecordDevice() = default;
  virtual bool initializeExternalRecordFormat(const AudioStreamBasicDescription* /*format*/) {
    return false;
  }
  virtual bool uninitializeExternalRecord() { return false; }
  virtual bool startExternalRecord() { return false; }
  virtual bool stopExternalRecord() { return false; }
  // Copies `numFrames` captured frames into the list's buffer; non-zero on failure.
  virtual OSStatus onRenderData(uint32_t* /*flags*/, const AudioTimeStamp* /*time*/,
                                uint32_t /*busNum*/, uint32_t /*numFrames*/,
                                AudioBufferList* /*ioData*/) {
    return 0;
  }
};

class RTCExternalAudioPlayerDevice {
 public:
  virtual ~RTCExternalAudioPlayerDevice() = default;
  virtual bool initializeExternalPlayerFormat(const AudioStreamBasicDescription* /*format*/) {
    return false;
  }
  virtual bool uninitializeExternalPlayer() { return false; }
  virtual bool startExternalPlayer() { return false; }
  virtual bool stopExternalPlayer() { return false; }
};

// Processes captured audio before it reaches the voice engine. `toBuffer` starts empty; the
// processor fills it with the input's own storage (in place) or with a block from malloc, which
// the audio device frees after copying; an empty output drops the block.
class RTCExternalAudioProcessDevice {
 public:
  virtual ~RTCExternalAudioProcessDevice() = default;
  virtual bool initializeExternalFormat(const AudioStreamBasicDescription* /*format*/) {
    return false;
  }
  virtual void processBuffer(const AudioBuffer* /*buffer*/, AudioBuffer* /*toBuffer*/) {}
};
