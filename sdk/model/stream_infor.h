#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class RTCVideoTrack;
class RTCRemoteVideoView;

// The facade's record of one remote stream.
struct StreamInfor {
  bool isUesed = false;
  std::optional<int64_t> userId;
  std::optional<int64_t> feedId;
  std::string streamID;
  std::string attribute;
  std::shared_ptr<RTCVideoTrack> videoTrack;
  std::shared_ptr<RTCRemoteVideoView> remoteVideoView;

  // Frees the record for another stream; the feed id and the view stay with it.
  void reset() {
    isUesed = false;
    userId.reset();
    streamID.clear();
    videoTrack.reset();
    attribute.clear();
  }
};
