/*
 * Holds what a recording is asked to do and what it reports back: the settings, the states and
 * errors, and the progress. The settings keep type and mixType as plain integers, and the three
 * predicates on the type decide which tracks and which video route a recording gets.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A type that mixes in remote streams is its plain counterpart plus 3: 1 is video alone, 4 is
// video with the remote mix.
enum QRTCMediaRecordType : int64_t {
  QRTCMediaRecordTypeAudio = 0,
  QRTCMediaRecordTypeVideo = 1,
  QRTCMediaRecordTypeAudioVideo = 2,
  QRTCMediaRecordTypeAudioMixRemote = 3,
  QRTCMediaRecordTypeVideoMixRemote = 4,
  QRTCMediaRecordTypeAudioVideoMixRemote = 5,
};

enum QRTCVideoStreamMixLayoutType : int64_t {
  QRTCVideoStreamMixLayoutTypePIP = 0,
  QRTCVideoStreamMixLayoutTypePasTile = 1,
  QRTCVideoStreamMixLayoutTypeTile = 2,
};

enum QRTCMediaRecorderState : int64_t {
  QRTCMediaRecorderStateRecording = 0,
  QRTCMediaRecorderStateStopped = 1,
  QRTCMediaRecorderStateIdle = 2,
};

// None must stay 0, because the recorder tests a returned error for truth. MaxDurationReached is
// sent to the delegate but not returned by start or stop. NothingRecorded also covers a file that
// could not be finished.
enum QRTCMediaRecorderError : int {
  QRTCMediaRecorderErrorNone = 0,
  QRTCMediaRecorderErrorAlreadyRecording = 1,
  QRTCMediaRecorderErrorEmptySavePath = 2,
  QRTCMediaRecorderErrorMixPluginMissing = 3,
  QRTCMediaRecorderErrorInfoIntervalOutOfRange = 4,
  QRTCMediaRecorderErrorCreateWriterFailed = 5,
  QRTCMediaRecorderErrorStartWritingFailed = 6,
  QRTCMediaRecorderErrorMaxDurationReached = 7,
  QRTCMediaRecorderErrorNotWriting = 8,
  QRTCMediaRecorderErrorNothingRecorded = 9,
};

struct QRTCAudioRecordParam {
  int numberOfChannel = 1;
  int sampleRate = 48000;  // Hz
  int audioBitrate = 65;   // kbps
};

struct QRTCVideoRecordParam {
  int videoFps = 25;
  int videoWidth = 720;
  int videoHeight = 1280;
  int videoBitrate = 800;  // kbps
};

struct QRTCMediaRecordParam {
  int64_t type = QRTCMediaRecordTypeAudioVideo;
  int64_t mixType = QRTCVideoStreamMixLayoutTypePIP;
  // Not made by default: the application supplies them.
  std::shared_ptr<QRTCAudioRecordParam> audioParam;
  // When null, the defaults of QRTCVideoRecordParam apply; audioParam works the same way.
  std::shared_ptr<QRTCVideoRecordParam> videoParam;
  std::string savePath;
  int64_t format = 0;  // not interpreted
  // Compared in whole seconds of recorded time: 1500 ends the recording once 2 s are reached.
  int64_t maxDurationMs = 120000;
  // Accepted from 1000 to 10000, both included.
  int64_t recorderInfoUpdateInterval = 1000;  // ms

  bool isMediaTypeMixRemote() const {
    return type == QRTCMediaRecordTypeAudioMixRemote || type == QRTCMediaRecordTypeVideoMixRemote ||
           type == QRTCMediaRecordTypeAudioVideoMixRemote;
  }
  // True for types 0, 2, 3 and 5. A value outside the enum records neither audio nor video.
  bool recordsAudio() const {
    return type == QRTCMediaRecordTypeAudio || type == QRTCMediaRecordTypeAudioMixRemote ||
           type == QRTCMediaRecordTypeAudioVideo || type == QRTCMediaRecordTypeAudioVideoMixRemote;
  }
  bool recordsVideo() const {
    return type == QRTCMediaRecordTypeVideo || type == QRTCMediaRecordTypeVideoMixRemote ||
           type == QRTCMediaRecordTypeAudioVideo || type == QRTCMediaRecordTypeAudioVideoMixRemote;
  }
};

// Progress of a recording.
struct QRTCMediaRecorderInfo {
  std::string recorderFileName;
  // The time of the last sample taken, counted from its track's first sample.
  int64_t durationMs = 0;
  float fileSize = 0;  // kilobytes, estimated from the bit rates
};
