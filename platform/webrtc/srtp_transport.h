#pragma once

#include <srtp2/srtp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/packet_transport.h"
#include "platform/webrtc/srtp_keys.h"

namespace platform::rtc {

// Packets the layer refused on the way up, for the statistics.
struct SrtpDropCounts {
  uint64_t replayed = 0;   // an index already received, or older than the replay window
  uint64_t forged = 0;     // failed authentication: altered, or protected with another key
  uint64_t malformed = 0;  // too short or too long to be SRTP or SRTCP
};

// The SRTP layer: protects the RTP and RTCP that it is given before they go down to the layer
// below, and unprotects the RTP and RTCP (told apart by the payload-type byte, RFC 5761) that
// come up from it, dropping and counting replayed and forged packets. Keyed by DTLS-exported
// or SDES keys, or set to carry plain RTP when the connection has no encryption; until then
// it sends nothing and drops what arrives. Packets of other kinds from below are not its own
// and are dropped.
class SrtpTransport : public PacketTransport, public std::enable_shared_from_this<SrtpTransport> {
 public:
  // `thread` is the engine thread on which the lower layer delivers.
  static std::shared_ptr<SrtpTransport> create(EngineThread* thread,
                                               std::shared_ptr<PacketTransport> lower);
  ~SrtpTransport() override;

  // Keys both directions, replacing any earlier keys. False, and state Failed, when libsrtp
  // refuses them (a key and salt of the wrong length).
  bool setKeys(const SrtpKeys& keys);
  // Carries RTP and RTCP as they are, for a connection without encryption.
  void setUnencrypted();
  // Unregisters from the layer below; nothing is sent or delivered afterwards.
  void stop();

  void setSink(Sink sink) override;
  // False for a packet that is not RTP or RTCP, before keys are set, or when it is not
  // connected.
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

  SrtpDropCounts dropCounts() const;

 private:
  enum class Mode { Unkeyed, Protected, Unencrypted, KeyingFailed };
  struct SessionDeleter {
    void operator()(srtp_t session) const { srtp_dealloc(session); }
  };
  using Session = std::unique_ptr<srtp_ctx_t_, SessionDeleter>;
  // One session per direction: libsrtp's sessions are not safe to share between the sending
  // threads and the engine thread that receives.
  struct Direction {
    std::mutex mutex;
    Session session;
  };

  SrtpTransport(EngineThread* thread, std::shared_ptr<PacketTransport> lower);
  void attach();
  void onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs);
  void onLowerState(TransportState state);
  bool unprotect(std::vector<uint8_t>& packet, bool rtcp);
  void countDrop(srtp_err_status_t status);
  void setMode(Mode mode);
  void updateState();
  Mode mode() const;

  EngineThread* thread_;
  const std::shared_ptr<PacketTransport> lower_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Unkeyed;
  TransportState lowerState_;
  bool stopped_ = false;
  TransportState state_ = TransportState::New;
  Direction outbound_, inbound_;
  std::atomic<uint64_t> replayed_{0}, forged_{0}, malformed_{0};
  Sink sink_;  // read and replaced on the engine thread only
};

}  // namespace platform::rtc
