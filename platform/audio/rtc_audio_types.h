#pragma once

#include <cstdint>

// The plain records that describe PCM between the audio device, its audio units and the
// application's external devices.

using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;

// Render action flag: the block is silence.
inline constexpr uint32_t kAudioUnitRenderAction_OutputIsSilence = 16;

// Linear PCM, signed integer | packed.
inline constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr uint32_t kLinearPCMFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kLinearPCMFormatFlagIsPacked = 0x8;

// The format of a PCM stream.
struct AudioStreamBasicDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

// Which audio unit produces the audio.
struct AudioComponentDescription {
  uint32_t componentType = 0;
  uint32_t componentSubType = 0;
  uint32_t componentManufacturer = 0;
  uint32_t componentFlags = 0;
  uint32_t componentFlagsMask = 0;
};

constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kAudioUnitType_Output = fourCharCode("auou");
inline constexpr uint32_t kAudioUnitSubType_RemoteIO = fourCharCode("rioc");
inline constexpr uint32_t kAudioUnitSubType_VoiceProcessingIO = fourCharCode("vpio");
inline constexpr uint32_t kAudioUnitManufacturerSystem = fourCharCode("sys ");

// One block of interleaved 16-bit PCM.
struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;
  void* data = nullptr;
};

// The blocks of one callback; the audio device always uses one.
struct AudioBufferList {
  uint32_t numberBuffers = 1;
  AudioBuffer buffers[1];
};

// When a block was captured or is to be played.
struct AudioTimeStamp {
  double sampleTime = 0;
  uint64_t hostTime = 0;
};

// The 16-bit mono or interleaved stereo PCM format at `sampleRate`.
inline AudioStreamBasicDescription pcm16Format(double sampleRate, uint32_t channels) {
  AudioStreamBasicDescription format;
  format.sampleRate = sampleRate;
  format.formatID = kAudioFormatLinearPCM;
  format.formatFlags = kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
  format.bytesPerPacket = 2 * channels;
  format.framesPerPacket = 1;
  format.bytesPerFrame = 2 * channels;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 16;
  return format;
}
