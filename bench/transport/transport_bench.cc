// Figures of the transport stack's layers, one section each, every figure beside a baseline
// measured in the same run.
//
// srtp: protect plus unprotect throughput of the SRTP layer (one SrtpTransport sending through
// a lower layer that hands each packet straight to the other side's SrtpTransport) against
// bare libsrtp2 calls on the same packets (protect in place, copy as the network would,
// unprotect). Rounds of the two alternate, so that both see the same load on the machine; the
// median round of each is compared. Target: the layer at 0.9 of bare libsrtp2 or better.
//
// setup: ICE plus DTLS set-up time on 127.0.0.1 beside its two halves alone (setup_section.cc).
//
// Usage: bench_transport [SECTION...]   (sections: srtp, setup; default: all)

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "bench/transport/setup_section.h"
#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/srtp_transport.h"

namespace {

using platform::rtc::EngineThread;
using platform::rtc::PacketTransport;
using platform::rtc::SrtpKeys;
using platform::rtc::SrtpProfile;
using platform::rtc::SrtpTransport;
using platform::rtc::TransportState;
using Packet = std::vector<uint8_t>;

constexpr size_t kPacketSize = 1200;  // a full video packet
constexpr int kPacketsPerRound = 20000;
constexpr int kRounds = 15;

size_t sink = 0;

// A video RTP packet of kPacketSize bytes with the given sequence number.
void writePacket(Packet& packet, uint16_t sequence) {
  packet.assign(kPacketSize, 0x5a);
  const uint8_t header[] = {
      0x80, 96, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0x10, 0, 0x11, 0x22, 0x33, 0x44};
  std::memcpy(packet.data(), header, sizeof header);
}

Packet keySalt(uint8_t fill) { return Packet(platform::rtc::kSrtpKeySaltLength, fill); }

// One direction of bare libsrtp2: a sending and a receiving session under the same key.
class BareSrtp {
 public:
  BareSrtp() : sender_(create(ssrc_any_outbound)), receiver_(create(ssrc_any_inbound)) {
    buffer_.resize(kPacketSize + SRTP_MAX_TRAILER_LEN);
  }
  ~BareSrtp() {
    srtp_dealloc(sender_);
    srtp_dealloc(receiver_);
  }
  bool ready() const { return sender_ && receiver_; }

  void round() {
    for (int i = 0; i < kPacketsPerRound; ++i) {
      writePacket(packet_, sequence_++);
      std::memcpy(buffer_.data(), packet_.data(), packet_.size());
      int length = static_cast<int>(packet_.size());
      if (srtp_protect(sender_, buffer_.data(), &length) != srtp_err_status_ok) continue;
      Packet wire(buffer_.begin(), buffer_.begin() + length);
      if (srtp_unprotect(receiver_, wire.data(), &length) == srtp_err_status_ok) sink += length;
    }
  }

 private:
  static srtp_t create(srtp_ssrc_type_t type) {
    Packet key = keySalt(7);
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = type;
    policy.key = key.data();
    srtp_t session = nullptr;
    return srtp_create(&session, &policy) == srtp_err_status_ok ? session : nullptr;
  }

  srtp_t sender_, receiver_;
  Packet packet_, buffer_;
  uint16_t sequence_ = 1;
};

// A lower layer that hands what is sent straight to the layer above the other end.
class DirectLink : public PacketTransport {
 public:
  void connect(std::shared_ptr<DirectLink> peer) { peer_ = peer; }
  void setSink(Sink sink) override { sink_ = std::move(sink); }
  bool send(const uint8_t* data, size_t size) override {
    auto peer = peer_.lock();
    if (!peer || !peer->sink_.onPacket) return false;
    peer->sink_.onPacket(Packet(data, data + size), 0);
    return true;
  }
  TransportState state() const override { return TransportState::Connected; }

 private:
  std::weak_ptr<DirectLink> peer_;
  Sink sink_;
};

// The same direction through two SRTP layers.
class LayeredSrtp {
 public:
  explicit LayeredSrtp(EngineThread* thread)
      : senderLink_(std::make_shared<DirectLink>()),
        receiverLink_(std::make_shared<DirectLink>()),
        sender_(SrtpTransport::create(thread, senderLink_)),
        receiver_(SrtpTransport::create(thread, receiverLink_)) {
    senderLink_->connect(receiverLink_);
    receiver_->setSink({[](Packet packet, int64_t) { sink += packet.size(); }, {}});
  }
  bool ready() {
    return sender_->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(7), keySalt(8)}) &&
           receiver_->setKeys({SrtpProfile::Aes128CmHmacSha1_80, keySalt(8), keySalt(7)});
  }

  void round() {
    for (int i = 0; i < kPacketsPerRound; ++i) {
      writePacket(packet_, sequence_++);
      sender_->send(packet_.data(), packet_.size());
    }
  }

 private:
  std::shared_ptr<DirectLink> senderLink_, receiverLink_;
  std::shared_ptr<SrtpTransport> sender_, receiver_;
  Packet packet_;
  uint16_t sequence_ = 1;
};

double megabytesPerSecond(const std::function<void()>& round) {
  const auto start = bench::Clock::now();
  round();
  const double ms = bench::millisBetween(start, bench::Clock::now());
  return static_cast<double>(kPacketsPerRound * kPacketSize) / 1e6 / (ms / 1e3);
}

bool srtpSection() {
  EngineThread thread("bench-srtp");
  bool ok = true;
  // Everything runs on the engine thread, where a lower layer delivers.
  thread.invoke([&] {
    LayeredSrtp layered(&thread);  // keys the library before the bare sessions are made
    if (!layered.ready()) {
      ok = false;
      return;
    }
    BareSrtp bare;
    if (!bare.ready()) {
      ok = false;
      return;
    }
    std::vector<double> bareRates, layerRates;
    for (int r = 0; r < kRounds; ++r) {
      bareRates.push_back(megabytesPerSecond([&] { bare.round(); }));
      layerRates.push_back(megabytesPerSecond([&] { layered.round(); }));
    }
    const double bareMedian = bench::percentile(bareRates, 0.5);
    const double layerMedian = bench::percentile(layerRates, 0.5);
    const double ratio = layerMedian / bareMedian;
    std::printf("srtp: protect+unprotect of %zu-byte RTP packets, median of %d rounds of %d\n",
                kPacketSize, kRounds, kPacketsPerRound);
    std::printf("  bare libsrtp2   %8.1f MB/s\n", bareMedian);
    std::printf("  SrtpTransport   %8.1f MB/s\n", layerMedian);
    std::printf("  ratio %.3f (target >= 0.9): %s\n", ratio, ratio >= 0.9 ? "met" : "missed");
  });
  if (!ok) std::printf("srtp: the sessions could not be keyed\n");
  return ok;
}

struct Section {
  const char* name;
  bool (*run)();
};

const Section kSections[] = {
    {"srtp", srtpSection},
    {"setup", bench::transport::setupSection},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  bool ok = true;
  for (const auto& section : kSections) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), section.name) == wanted.end())
      continue;
    ok = section.run() && ok;
  }
  std::printf("(checksum %zu)\n", sink % 10);
  return ok ? 0 : 1;
}
