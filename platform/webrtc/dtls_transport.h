#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/dtls_certificate.h"
#include "platform/webrtc/dtls_srtp_keys.h"
#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/packet_transport.h"

namespace platform::rtc {

enum class DtlsRole { Client, Server };

// The handshake role that the "a=setup" values of the two descriptions give this side:
// "active" is the client, "passive" the server, and an "actpass" (or absent) side takes the
// role opposite to the other's. When neither chose, the answerer is the client. Empty when the
// two cannot agree (both "active", both "passive") or a value is unknown.
std::optional<DtlsRole> dtlsRoleFromSetup(std::string_view localSetup, std::string_view remoteSetup,
                                          bool isOfferer);

// DTLS 1.2 over a lower packet transport (the simulated network or ICE). It takes the DTLS
// datagrams from the lower transport, handshakes with the factory's certificate, accepts the
// peer only when its certificate has the fingerprint that the remote description gave, and
// then carries application data (SCTP) both ways. The RTP and RTCP packets that share the
// lower transport pass through untouched on a path of their own, rtpTransport(); everything
// else that arrives is dropped. The handshake negotiates SRTP_AES128_CM_SHA1_80 and exports
// its keys for SRTP.
class DtlsTransport : public PacketTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  struct Config {
    DtlsRole role = DtlsRole::Client;
    std::string remoteFingerprint;  // "sha-256 AB:CD:...", from the remote description
    // From the start of the handshake until the state is Failed when it has not finished.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  };

  // `thread` is the one on which `lower` reaches its sink; this transport's sinks are called
  // there too, and its retransmissions and handshake deadline are timed there.
  static std::shared_ptr<DtlsTransport> create(EngineThread* thread,
                                               std::shared_ptr<PacketTransport> lower,
                                               std::shared_ptr<const DtlsCertificate> certificate,
                                               Config config);
  ~DtlsTransport() override;

  // Registers with the lower transport; the handshake begins once that is connected.
  void start();
  // Sends close_notify when connected, unregisters from the lower transport, state Closed.
  void stop();

  // Application data: decrypted records up, records encrypted down (only when connected).
  void setSink(Sink sink) override;
  bool send(const uint8_t* data, size_t size) override;
  TransportState state() const override;

  // The path of RTP and RTCP beside DTLS on the lower transport: it delivers the lower
  // transport's RTP-class packets and sends packets down as they are, both only while this
  // transport is connected, and it reports this transport's state, since SRTP can be keyed only
  // once the handshake has finished.
  std::shared_ptr<PacketTransport> rtpTransport();

  DtlsRole role() const { return config_.role; }
  // The keys for SRTP once connected with an agreed SRTP profile; empty before, or when the
  // peer agreed to none.
  std::optional<DtlsSrtpKeys> srtpKeys() const;

 private:
  class RtpPath;
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  // What one step of the SSL object left to do outside the lock: datagrams to send down, a new
  // state and decrypted records to hand up, in that order.
  struct Output {
    std::vector<std::vector<uint8_t>> datagrams;
    std::optional<TransportState> state;
    std::vector<std::vector<uint8_t>> records;
    int64_t arrivalMs = 0;  // of the datagram that carried the records
  };

  DtlsTransport(EngineThread* thread, std::shared_ptr<PacketTransport> lower,
                std::shared_ptr<const DtlsCertificate> certificate, Config config);

  bool createSsl();
  void onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs);
  void onLowerState(TransportState lowerState);
  void beginHandshake();
  void onRetransmitTimer(uint64_t generation);
  void onHandshakeDeadline();
  void setRtpSink(Sink sink);
  bool sendRtp(const uint8_t* data, size_t size);

  // Called with the lock held.
  void continueHandshakeLocked(Output& out);
  void readRecordsLocked(Output& out);
  void finishHandshakeLocked(Output& out);
  void failLocked(Output& out, const char* reason);
  void scheduleRetransmitLocked();
  void collectDatagramsLocked(Output& out);

  // Called without the lock, on the engine thread.
  void deliver(Output out);

  static int verifyPeerCertificate(X509_STORE_CTX* store, void* arg);
  static unsigned int nextRetransmitTimeoutUs(SSL* ssl, unsigned int previousUs);

  EngineThread* const thread_;
  const std::shared_ptr<PacketTransport> lower_;
  const std::shared_ptr<const DtlsCertificate> certificate_;
  const Config config_;
  std::shared_ptr<RtpPath> rtpPath_;

  mutable std::mutex mutex_;
  // Datagrams between the SSL object and this transport: one record written is one datagram
  // out, one datagram in is read as one packet.
  std::optional<std::vector<uint8_t>> incoming_;
  std::vector<std::vector<uint8_t>> outgoing_;
  std::vector<uint8_t> readBuffer_;
  std::unique_ptr<SSL, SslFree> ssl_;
  TransportState state_ = TransportState::New;
  bool registered_ = false;       // with the lower transport, from start() until stop()
  uint64_t timerGeneration_ = 0;  // a timer of an older generation finds nothing to do
  std::optional<DtlsSrtpKeys> srtpKeys_;

  // Read and replaced on the engine thread only.
  Sink sink_, rtpSink_;
};

}  // namespace platform::rtc
