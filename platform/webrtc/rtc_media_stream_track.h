#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webrtc/rtc_video_frame_buffer.h"

inline constexpr const char* kRTCMediaStreamTrackKindAudio = "audio";
inline constexpr const char* kRTCMediaStreamTrackKindVideo = "video";

enum class RTCMediaStreamTrackState { Live = 0, Ended = 1 };
enum class RTCSourceState { Initializing = 0, Live = 1, Ended = 2, Muted = 3 };
enum class RTCVideoRotation {
  Rotation0 = 0,
  Rotation90 = 90,
  Rotation180 = 180,
  Rotation270 = 270
};

// A decoded (or synthetic) video frame as a renderer receives it.
struct RTCVideoFrame {
  int width = 0;
  int height = 0;
  RTCVideoRotation rotation = RTCVideoRotation::Rotation0;
  int64_t timeStampNs = 0;
  // The RTP timestamp (90 kHz) of the frame.
  uint32_t timeStamp = 0;
  // Wall-clock capture time of the frame at its sender, ms since the Unix epoch.
  int64_t captureTimeMs = 0;
  // The pixels; none for a frame that carries only its size.
  std::shared_ptr<RTCVideoFrameBuffer> buffer;
};

// Something that shows video frames. Called on the engine's frame-delivery thread.
class RTCVideoRenderer {
 public:
  virtual ~RTCVideoRenderer() = default;
  virtual void setSize(int width, int height) = 0;
  virtual void renderFrame(const RTCVideoFrame& frame) = 0;
  // Drops the picture shown, for a renderer whose track was taken away; the next frame shows
  // again.
  virtual void clearFrame() {}

  // A BGRA picture of what the renderer shows (none when it has nothing) and a code, 0 when
  // the renderer answered. Only renderers whose respondsToSnapshot() is true take snapshots.
  using SnapshotBlock = std::function<void(std::shared_ptr<RtcPixelBuffer> image, int32_t code)>;
  virtual bool respondsToSnapshot() const { return false; }
  virtual void snapshot(SnapshotBlock /*block*/) {}
};

// Events of a remote view: first decoded frame and start and end of video pauses (no frame for
// more than 600 ms), each with the user id given when the renderer was attached.
class RTCReceivedVideoStatsDelegate {
 public:
  virtual ~RTCReceivedVideoStatsDelegate() = default;
  virtual void onFirstFrameReceived(int64_t userId) = 0;
  virtual void onVideoPauseStart(int64_t userId) = 0;
  virtual void onVideoPauseStop(int64_t userId) = 0;
};

class RTCMediaSource {
 public:
  virtual ~RTCMediaSource() = default;
  virtual RTCSourceState state() const = 0;
};

class RTCAudioSource : public RTCMediaSource {
 public:
  // Gain of the local signal, 0 to 10.
  virtual double volume() const = 0;
  virtual void setVolume(double volume) = 0;

  // Hears the signal the engine makes up for this source while its factory has no audio device
  // (a tone in the microphone's place): each frame as it is sent, `samplesPerChannel` x
  // `channels` interleaved samples, on the engine's media thread and outside its locks. One
  // listener at a time; an empty one lets go. Once this returns the previous listener is not
  // called again (a call in progress is waited for, so a listener must not wait on a thread
  // that sets one).
  using SyntheticSignalListener = std::function<void(const int16_t* pcm, int samplesPerChannel,
                                                     int sampleRateHz, int channels)>;
  virtual void setSyntheticSignalListener(SyntheticSignalListener listener) = 0;
};

// A local video source. Its capture controller hands it the captured frames with their NV12
// pixels; what the send stream encodes is sized by the output format (640 x 480 at 30 frames
// per second until adapted).
class RTCVideoSource : public RTCMediaSource {
 public:
  virtual void adaptOutputFormatToWidth(int width, int height, int fps) = 0;
  virtual int outputWidth() const = 0;
  virtual int outputHeight() const = 0;
  virtual int outputFps() const = 0;
  // A frame from the local capturer (its capture thread).
  virtual void didCaptureVideoFrame(const RTCVideoFrame& frame) = 0;
  // Frames the capturer has handed in, and the last of them.
  virtual uint64_t capturedFrameCount() const = 0;
  virtual RTCVideoFrame lastCapturedFrame() const = 0;
  // The last frame with its count, read together: a capture between two separate reads would
  // pair a count with a frame it does not belong to.
  struct CapturedFrame {
    RTCVideoFrame frame;
    uint64_t count = 0;
  };
  virtual CapturedFrame lastCapturedFrameWithCount() const = 0;
};

class RTCMediaStreamTrack {
 public:
  virtual ~RTCMediaStreamTrack() = default;
  // "audio" or "video".
  virtual std::string kind() const = 0;
  virtual std::string trackId() const = 0;
  virtual bool isEnabled() const = 0;
  virtual void setIsEnabled(bool enabled) = 0;
  virtual RTCMediaStreamTrackState readyState() const = 0;
};

class RTCAudioTrack : public RTCMediaStreamTrack {
 public:
  // The local source; none for a remote track.
  virtual std::shared_ptr<RTCAudioSource> source() const = 0;
};

class RTCVideoTrack : public RTCMediaStreamTrack {
 public:
  // The local source; none for a remote track.
  virtual std::shared_ptr<RTCVideoSource> source() const = 0;
  // Renderers are held strongly until removed. Adding a renderer twice adds it once.
  virtual void addRenderer(std::shared_ptr<RTCVideoRenderer> renderer) = 0;
  virtual void removeRenderer(const std::shared_ptr<RTCVideoRenderer>& renderer) = 0;
  // addRenderer, then gives the most recently added renderer adapter the stats delegate (held
  // weakly, may be none) and the user id of its events.
  virtual void addRendererWithDelegate(std::shared_ptr<RTCVideoRenderer> renderer,
                                       std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate,
                                       int64_t userId) = 0;
};

class RTCMediaStream {
 public:
  virtual ~RTCMediaStream() = default;
  virtual std::string streamId() const = 0;
  virtual std::vector<std::shared_ptr<RTCAudioTrack>> audioTracks() const = 0;
  virtual std::vector<std::shared_ptr<RTCVideoTrack>> videoTracks() const = 0;
};
