#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The view that renders a remote video stream; defined by the display layer.
class RTCRemoteVideoView;

// States of a stream-state notice.
enum RtcStreamState : int64_t {
  RtcStreamStateRemoteVideoTrackAdded = 0,
  RtcStreamStateRemoteVideoTrackRemoved = 1,
  RtcStreamStateRemoteAudioTrackAdded = 2,
  RtcStreamStateRemoteStreamRemoved = 3,
  RtcStreamStateUnused = 4,
  RtcStreamStatePublishSucceeded = 5,
  RtcStreamStatePublishFailed = 6,
  RtcStreamStateUnpublishSucceeded = 7,
  RtcStreamStateUnpublishFailed = 8,
  RtcStreamStateRemoteOnSucceeded = 9,
  RtcStreamStateRemoteOnFailed = 10,
  RtcStreamStateRemoteOffSucceeded = 11,
  RtcStreamStateRemoteOffFailed = 12,
  RtcStreamStateRemotePublished = 13,
  RtcStreamStateRemoteUnpublished = 14,
};

// A stream-state notice to the application.
struct RtcStreamInfo {
  int64_t userId = 0;
  int64_t streamState = 0;
  std::string streamId;
  std::string attribute;
  // The media target ("video", "audio", "audio_screen", "video_screen") where known.
  std::string streamDesc;
  std::shared_ptr<RTCRemoteVideoView> remoteView;

  RtcStreamInfo() = default;
  RtcStreamInfo(int64_t userId, std::string streamId, int64_t streamState, std::string attribute,
                std::shared_ptr<RTCRemoteVideoView> remoteView)
      : userId(userId),
        streamState(streamState),
        streamId(std::move(streamId)),
        attribute(std::move(attribute)),
        remoteView(std::move(remoteView)) {}
};
