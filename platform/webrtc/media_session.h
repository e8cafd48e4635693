#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/rtc_legacy_stats_report.h"
#include "platform/webrtc/rtc_rtp.h"
#include "platform/webrtc/sdp.h"

namespace platform::rtc {

class SendStream;
class ReceiveStream;

// Header extension ids negotiated for a section (0: not negotiated).
struct RtpExtensionIds {
  int audioLevel = 0;
  int transportSequence = 0;
  int mid = 0;
  int absSendTime = 0;
  int serviceLevel = 0;
};

struct SendConfig {
  std::string mid;
  bool video = false;
  uint32_t ssrc = 0;
  int payloadType = 0;
  std::string codecName;
  SdpCodec codec;  // as the remote description has it: what the receiver asked for
  RtpExtensionIds extensions;
  std::shared_ptr<RTCMediaStreamTrack> track;
  RTCRtpParameters parameters;
  std::string trackId;
};

struct ReceiveConfig {
  std::string mid;
  bool video = false;
  std::vector<uint32_t> ssrcs;
  std::vector<int> payloadTypes;  // media payload types of the section
  std::string codecName;
  SdpCodec codec;  // as the local description has it: what this end asked for
  RtpExtensionIds extensions;
  std::shared_ptr<RTCMediaStreamTrack> track;
};

struct TransportStats {
  std::string localAddress, remoteAddress;
  // Legacy names: "local" (host), "stun" (server reflexive), "prflx", "relay".
  std::string localCandidateType = "local", remoteCandidateType = "prflx";
  uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
  int64_t rttMs = 0;
  bool active = false;
};

// The media of one connection: a send stream per sending section, a receive stream per
// receiving section, RTCP between them, and the legacy statistics of what flowed. Runs on
// the worker thread; configuration calls may come from any thread.
class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  using PacketSender = std::function<bool(const uint8_t*, size_t)>;

  explicit MediaSession(std::shared_ptr<EngineContext> context);
  ~MediaSession();

  // Replaces the set of streams; streams whose configuration is unchanged keep running.
  void configure(std::vector<SendConfig> sends, std::vector<ReceiveConfig> receives);
  void updateSendParameters(const std::string& mid, const RTCRtpParameters& parameters);
  void updateSendTrack(const std::string& mid, std::shared_ptr<RTCMediaStreamTrack> track);
  void setBitrateLimits(int minBps, int startBps, int maxBps);
  void setTransport(PacketSender sender);  // none: transport down
  // `arrivalMs`: when the packet arrived, on the steady clock; round trips and jitter are
  // measured from it, so a late worker thread does not lengthen them.
  void onPacket(const std::vector<uint8_t>& packet, int64_t arrivalMs);
  void stop();

  // Every received RTP or RTCP packet, before this session handles it (worker thread).
  using PacketTap = std::function<void(const std::vector<uint8_t>&)>;
  void setPacketTap(PacketTap tap);
  // Sends a packet that was made elsewhere (forwarded media); false while the transport is down.
  bool injectPacket(const std::vector<uint8_t>& packet);

  // Legacy reports: one "ssrc" report per stream, "VideoBwe", and the candidate pair.
  std::vector<RTCLegacyStatsReport> legacyStats(const TransportStats& transport);
  // The longest round trip that the receiver reports of the sent streams showed; 0 before one.
  int64_t rtcpRoundTripMs();

 private:
  void tick();
  bool sendPacket(const uint8_t* data, size_t size);

  std::shared_ptr<EngineContext> context_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SendStream>> sends_;        // by mid
  std::map<std::string, std::shared_ptr<ReceiveStream>> receives_;  // by mid
  PacketSender sender_;
  PacketTap tap_;
  int minBps_ = 30000, startBps_ = 300000, maxBps_ = 2500000;
  bool stopped_ = false;
  bool ticking_ = false;
};

}  // namespace platform::rtc
