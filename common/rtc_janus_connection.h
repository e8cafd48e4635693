#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/webrtc/rtc_media_stream_track.h"
#include "platform/webrtc/rtc_peer_connection.h"

// One plug-in handle of the session client: its peer connection and the remote video shown
// for it.
struct RtcJanusConnection {
  int64_t handleId = 0;
  std::optional<std::string> streamID;
  std::shared_ptr<RTCPeerConnection> connection;
  std::shared_ptr<RTCVideoTrack> videoTrack;
  std::shared_ptr<RTCVideoRenderer> videoView;

  // Detaches the view from the track and forgets both.
  void removeVideo() {
    if (videoTrack && videoView) videoTrack->removeRenderer(videoView);
    videoTrack.reset();
    videoView.reset();
  }
  // Closes the connection, when there is one, and forgets it.
  void closeConnection() {
    if (connection) connection->close();
    connection.reset();
  }
};
