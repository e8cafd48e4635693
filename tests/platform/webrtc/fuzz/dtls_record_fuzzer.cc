// Feeds arbitrary datagrams to a server-side DTLS transport, before any handshake or in the
// middle of one with a real client, and checks that what it hands on stays bounded.
//
// Input: one byte of mode (odd: a real client starts a handshake first), then chunks of one
// flag byte, a two-byte big-endian length and that many bytes of datagram. A chunk whose flag
// is odd first lets the real client and server exchange what they have queued, so that later
// datagrams reach the server in later stages of the handshake or after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/engine_thread.h"

namespace platform::rtc {
namespace {

// More than any flight, retransmission or alert the server can answer one datagram with.
constexpr size_t kMaxAnswerDatagrams = 16;
constexpr size_t kMaxRecord = 16384;

// A lower transport that keeps what is sent through it until it is taken.
class CapturingTransport : public PacketTransport {
 public:
  void setSink(Sink sink) override { sink_ = std::move(sink); }
  bool send(const uint8_t* data, size_t size) override {
    sent_.emplace_back(data, data + size);
    return true;
  }
  TransportState state() const override { return TransportState::Connected; }

  void receive(std::vector<uint8_t> datagram) {
    if (sink_.onPacket) sink_.onPacket(std::move(datagram), 0);
  }
  std::vector<std::vector<uint8_t>> take() { return std::move(sent_); }
  size_t queued() const { return sent_.size(); }

 private:
  Sink sink_;
  std::vector<std::vector<uint8_t>> sent_;
};

struct Endpoint {
  std::shared_ptr<CapturingTransport> lower = std::make_shared<CapturingTransport>();
  std::shared_ptr<DtlsTransport> dtls;
};

struct Fixture {
  Fixture() {
    log::setThreshold(log::Level::Error);  // every rejected datagram would log a line
    clientCertificate = DtlsCertificate::generate();
    serverCertificate = DtlsCertificate::generate();
    if (!clientCertificate || !serverCertificate) std::abort();
  }
  EngineThread thread{"dtls-fuzz"};
  std::shared_ptr<const DtlsCertificate> clientCertificate, serverCertificate;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();  // lives until exit, as libFuzzer's process does
  return *instance;
}

Endpoint makeEndpoint(DtlsRole role, const std::shared_ptr<const DtlsCertificate>& own,
                      const std::shared_ptr<const DtlsCertificate>& peer) {
  Endpoint endpoint;
  DtlsTransport::Config config;
  config.role = role;
  config.remoteFingerprint = peer->fingerprint();
  // Short, so that the deadlines of finished inputs do not pile up on the thread.
  config.handshakeTimeout = std::chrono::milliseconds(50);
  endpoint.dtls = DtlsTransport::create(&fixture().thread, endpoint.lower, own, std::move(config));
  endpoint.dtls->setSink({[](std::vector<uint8_t> record, int64_t) {
                            if (record.empty() || record.size() > kMaxRecord) std::abort();
                          },
                          {}});
  return endpoint;
}

void exchange(Endpoint& client, Endpoint& server) {
  for (auto& datagram : client.lower->take()) server.lower->receive(std::move(datagram));
  for (auto& datagram : server.lower->take()) client.lower->receive(std::move(datagram));
}

void run(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  Endpoint server = makeEndpoint(DtlsRole::Server, f.serverCertificate, f.clientCertificate);
  Endpoint client = makeEndpoint(DtlsRole::Client, f.clientCertificate, f.serverCertificate);
  server.dtls->start();
  if (size > 0 && (data[0] & 1)) client.dtls->start();
  size_t at = 1;
  while (at + 3 <= size) {
    const bool exchangeFirst = data[at] & 1;
    const size_t length = std::min<size_t>(size - at - 3, (data[at + 1] << 8) | data[at + 2]);
    at += 3;
    if (exchangeFirst) exchange(client, server);
    const size_t queuedBefore = server.lower->queued();
    server.lower->receive(std::vector<uint8_t>(data + at, data + at + length));
    at += length;
    if (server.lower->queued() - queuedBefore > kMaxAnswerDatagrams) std::abort();
  }
  exchange(client, server);
  server.dtls->stop();
  client.dtls->stop();
}

}  // namespace
}  // namespace platform::rtc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // On the engine thread, where the transports take their lower transports' packets.
  platform::rtc::fixture().thread.invoke([&] { platform::rtc::run(data, size); });
  return 0;
}
