/*
 * Holds one process-wide atomic counter per kind of object, raised and lowered by LiveCounted
 * members, and copies them into a snapshot.
 */
#include "platform/webrtc/live_objects.h"

#include <array>

namespace platform {
namespace rtc {
std::atomic<int64_t>& liveCounter(LiveKind kind) {
  // Made on first use, so objects built during static initialisation can count themselves too.
  static std::array<std::atomic<int64_t>, static_cast<size_t>(LiveKind::Count)> counters{};
  return counters[static_cast<size_t>(kind)];
}
}  // namespace rtc

EngineLiveObjects engineLiveObjects() {
  using rtc::liveCounter;
  using rtc::LiveKind;
  // The counters are read one by one, so the snapshot is consistent only while no other thread
  // creates or destroys objects.
  EngineLiveObjects o;
  o.factories = liveCounter(LiveKind::Factory).load();
  o.peerConnections = liveCounter(LiveKind::PeerConnection).load();
  o.dataChannels = liveCounter(LiveKind::DataChannel).load();
  o.tracks = liveCounter(LiveKind::Track).load();
  o.sources = liveCounter(LiveKind::Source).load();
  o.sctpAssociations = liveCounter(LiveKind::SctpAssociation).load();
  o.networkAttachments = liveCounter(LiveKind::NetworkAttachment).load();
  o.mediaStreams = liveCounter(LiveKind::MediaStream).load();
  return o;
}
}  // namespace platform
