#include "platform/webrtc/srtp_transport.h"

#include <cstring>
#include <mutex>

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

constexpr size_t kMinRtpHeader = 12;
constexpr size_t kMinRtcpHeader = 8;
// Larger than any datagram, and small enough for libsrtp's int lengths.
constexpr size_t kMaxPacket = 65535;
// What protection may add: the tag and MKI, and for SRTCP the index word.
constexpr size_t kMaxGrowth = SRTP_MAX_TRAILER_LEN + 4;

// RTCP and RTP share the transport; RTCP packet types 192-223 sit where RTP's marker bit and
// payload type are (RFC 5761).
bool isRtcp(const uint8_t* data, size_t size) {
  return size >= 2 && data[1] >= 192 && data[1] <= 223;
}

bool fitsHeader(size_t size, bool rtcp) {
  return size >= (rtcp ? kMinRtcpHeader : kMinRtpHeader) && size <= kMaxPacket;
}

void setProfile(srtp_policy_t& policy, SrtpProfile profile) {
  if (profile == SrtpProfile::Aes128CmHmacSha1_32)
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
  else
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
}

// A session for every stream of one direction under one master key and salt.
srtp_t createSession(SrtpProfile profile, std::vector<uint8_t> keySalt, srtp_ssrc_type_t type) {
  if (keySalt.size() != kSrtpKeySaltLength) return nullptr;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  setProfile(policy, profile);
  policy.ssrc.type = type;
  policy.key = keySalt.data();
  // A sender may repeat a packet it already protected (a retransmission of the same bytes).
  policy.allow_repeat_tx = type == ssrc_any_outbound ? 1 : 0;
  srtp_t session = nullptr;
  if (srtp_create(&session, &policy) != srtp_err_status_ok) return nullptr;
  return session;
}

// Initializes libsrtp once. Its crypto back end may shut itself down whenever its last cipher
// goes and load its modules again for the next one, which makes every session's set-up slow;
// one session that lives as long as the process keeps it up.
bool initializeLibrary() {
  static const bool ok = [] {
    if (srtp_init() != srtp_err_status_ok) return false;
    static const srtp_t resident =
        createSession(SrtpProfile::Aes128CmHmacSha1_80, std::vector<uint8_t>(kSrtpKeySaltLength),
                      ssrc_any_outbound);
    return resident != nullptr;
  }();
  return ok;
}

}  // namespace

std::shared_ptr<SrtpTransport> SrtpTransport::create(EngineThread* thread,
                                                     std::shared_ptr<PacketTransport> lower) {
  auto transport = std::shared_ptr<SrtpTransport>(new SrtpTransport(thread, std::move(lower)));
  transport->attach();
  return transport;
}

SrtpTransport::SrtpTransport(EngineThread* thread, std::shared_ptr<PacketTransport> lower)
    : thread_(thread), lower_(std::move(lower)), lowerState_(lower_->state()) {}

SrtpTransport::~SrtpTransport() { stop(); }

void SrtpTransport::attach() {
  std::weak_ptr<SrtpTransport> weak = weak_from_this();
  lower_->setSink(sinkInto(weak, &SrtpTransport::onLowerPacket, &SrtpTransport::onLowerState));
  updateState();
}

bool SrtpTransport::setKeys(const SrtpKeys& keys) {
  Session outbound, inbound;
  if (initializeLibrary()) {
    outbound.reset(createSession(keys.profile, keys.local, ssrc_any_outbound));
    inbound.reset(createSession(keys.profile, keys.remote, ssrc_any_inbound));
  }
  if (!outbound || !inbound) {
    log::logf(log::Level::Error, "[RTC] srtp keys refused");
    setMode(Mode::KeyingFailed);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(outbound_.mutex);
    outbound_.session = std::move(outbound);
  }
  {
    std::lock_guard<std::mutex> lock(inbound_.mutex);
    inbound_.session = std::move(inbound);
  }
  setMode(Mode::Protected);
  return true;
}

void SrtpTransport::setUnencrypted() { setMode(Mode::Unencrypted); }

void SrtpTransport::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  lower_->setSink({});
  updateState();
}

void SrtpTransport::setSink(Sink sink) {
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

bool SrtpTransport::send(const uint8_t* data, size_t size) {
  const bool rtcp = isRtcp(data, size);
  if (classifyPacket(data, size) != PacketClass::Rtp || !fitsHeader(size, rtcp)) return false;
  if (state() != TransportState::Connected) return false;
  if (mode() == Mode::Unencrypted) return lower_->send(data, size);

  std::vector<uint8_t> buffer(size + kMaxGrowth);
  std::memcpy(buffer.data(), data, size);
  int length = static_cast<int>(size);
  srtp_err_status_t status;
  {
    std::lock_guard<std::mutex> lock(outbound_.mutex);
    if (!outbound_.session) return false;
    status = rtcp ? srtp_protect_rtcp(outbound_.session.get(), buffer.data(), &length)
                  : srtp_protect(outbound_.session.get(), buffer.data(), &length);
  }
  if (status != srtp_err_status_ok) return false;
  return lower_->send(buffer.data(), static_cast<size_t>(length));
}

TransportState SrtpTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

SrtpDropCounts SrtpTransport::dropCounts() const {
  return {replayed_.load(), forged_.load(), malformed_.load()};
}

void SrtpTransport::onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs) {
  if (classifyPacket(packet.data(), packet.size()) != PacketClass::Rtp) return;
  if (state() != TransportState::Connected) return;
  const bool rtcp = isRtcp(packet.data(), packet.size());
  if (!fitsHeader(packet.size(), rtcp)) {
    malformed_.fetch_add(1);
    return;
  }
  if (mode() == Mode::Protected && !unprotect(packet, rtcp)) return;
  if (sink_.onPacket) sink_.onPacket(std::move(packet), arrivalMs);
}

bool SrtpTransport::unprotect(std::vector<uint8_t>& packet, bool rtcp) {
  int length = static_cast<int>(packet.size());
  srtp_err_status_t status;
  {
    std::lock_guard<std::mutex> lock(inbound_.mutex);
    if (!inbound_.session) return false;
    status = rtcp ? srtp_unprotect_rtcp(inbound_.session.get(), packet.data(), &length)
                  : srtp_unprotect(inbound_.session.get(), packet.data(), &length);
  }
  if (status != srtp_err_status_ok) {
    countDrop(status);
    return false;
  }
  packet.resize(static_cast<size_t>(length));
  return true;
}

void SrtpTransport::countDrop(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      replayed_.fetch_add(1);
      return;
    case srtp_err_status_auth_fail:
      forged_.fetch_add(1);
      return;
    default:
      malformed_.fetch_add(1);
  }
}

void SrtpTransport::onLowerState(TransportState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lowerState_ = state;
  }
  updateState();
}

void SrtpTransport::setMode(Mode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
  }
  updateState();
}

SrtpTransport::Mode SrtpTransport::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

// Connected once keyed (or set to plain RTP) over a connected lower layer; the lower layer's
// failure or closing, a refused key or a stop end it.
void SrtpTransport::updateState() {
  TransportState next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || lowerState_ == TransportState::Closed)
      next = TransportState::Closed;
    else if (mode_ == Mode::KeyingFailed || lowerState_ == TransportState::Failed)
      next = TransportState::Failed;
    else if (lowerState_ == TransportState::New)
      next = TransportState::New;
    else if (lowerState_ == TransportState::Connected && mode_ != Mode::Unkeyed)
      next = TransportState::Connected;
    else
      next = TransportState::Connecting;
    if (next == state_) return;
    state_ = next;
  }
  std::weak_ptr<SrtpTransport> weak = weak_from_this();
  thread_->post([weak, next] {
    auto self = weak.lock();
    if (self && self->sink_.onState) self->sink_.onState(next);
  });
}

}  // namespace platform::rtc
