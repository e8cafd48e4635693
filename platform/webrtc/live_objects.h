#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Numbers of engine objects alive in the process, for tests that check that closing and
// releasing leaves nothing behind.
struct EngineLiveObjects {
  int64_t factories = 0;
  int64_t peerConnections = 0;
  int64_t dataChannels = 0;
  int64_t tracks = 0;
  int64_t sources = 0;
  int64_t sctpAssociations = 0;
  int64_t networkAttachments = 0;
  int64_t mediaStreams = 0;  // send and receive media pipelines

  int64_t total() const {
    return factories + peerConnections + dataChannels + tracks + sources + sctpAssociations +
           networkAttachments + mediaStreams;
  }
};

EngineLiveObjects engineLiveObjects();

namespace rtc {
enum class LiveKind {
  Factory,
  PeerConnection,
  DataChannel,
  Track,
  Source,
  SctpAssociation,
  NetworkAttachment,
  MediaStream,
  Count
};
std::atomic<int64_t>& liveCounter(LiveKind kind);

// Member of a class whose instances are counted.
template <LiveKind K>
struct LiveCounted {
  LiveCounted() { liveCounter(K).fetch_add(1); }
  LiveCounted(const LiveCounted&) { liveCounter(K).fetch_add(1); }
  LiveCounted& operator=(const LiveCounted&) = default;
  ~LiveCounted() { liveCounter(K).fetch_sub(1); }
};
}  // namespace rtc

}  // namespace platform
