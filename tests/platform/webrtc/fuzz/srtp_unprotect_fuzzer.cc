// Feeds arbitrary bytes to an SRTP layer as if they came from the network, then sends them
// through a peer's layer and checks that what that peer protected comes out unchanged, and
// that a cut or altered copy of it does not come out at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/webrtc/srtp_transport.h"
#include "tests/support/scripted_packet_transport.h"

namespace {

using platform::rtc::EngineThread;
using platform::rtc::SrtpKeys;
using platform::rtc::SrtpProfile;
using platform::rtc::SrtpTransport;
using platform::test::ScriptedPacketTransport;
using Packet = std::vector<uint8_t>;

Packet keySalt(uint8_t fill) { return Packet(platform::rtc::kSrtpKeySaltLength, fill); }

struct Side {
  std::shared_ptr<ScriptedPacketTransport> wire;
  std::shared_ptr<SrtpTransport> srtp;
  std::vector<Packet> received;

  Side(EngineThread* thread, SrtpProfile profile, uint8_t local, uint8_t remote)
      : wire(std::make_shared<ScriptedPacketTransport>(thread)),
        srtp(SrtpTransport::create(thread, wire)) {
    srtp->setSink({[this](Packet packet, int64_t) { received.push_back(std::move(packet)); }, {}});
    if (!srtp->setKeys(SrtpKeys{profile, keySalt(local), keySalt(remote)})) std::abort();
  }
};

void exchange(EngineThread* thread, const Packet& input) {
  // The first byte's low bit picks the profile, so that both tag lengths are read.
  const SrtpProfile profile = !input.empty() && (input[0] & 1) ? SrtpProfile::Aes128CmHmacSha1_32
                                                               : SrtpProfile::Aes128CmHmacSha1_80;
  Side sender(thread, profile, 1, 2);
  Side receiver(thread, profile, 2, 1);

  receiver.wire->deliver(input);
  if (!receiver.received.empty()) std::abort();  // nobody without the key can forge a packet

  if (!sender.srtp->send(input.data(), input.size())) return;
  auto sent = sender.wire->takeSent();
  if (sent.size() != 1) std::abort();
  Packet cut(sent[0].begin(), sent[0].end() - 1);
  Packet altered = sent[0];
  altered[altered.size() / 2] ^= 0x01;
  receiver.wire->deliver(cut);
  receiver.wire->deliver(altered);
  receiver.wire->deliver(sent[0]);
  receiver.wire->deliver(sent[0]);
  if (receiver.received.size() != 1 || receiver.received[0] != input) std::abort();
}

}  // namespace

// Everything runs on the engine thread, where the layers deliver, so that no input waits for
// a hop between threads; the state reports they post run before the input ends, so that it
// frees all it allocated and the fuzzer does not look for leaks after every input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EngineThread thread("srtp-fuzz");
  const Packet input(data, data + size);
  thread.invoke([&] { exchange(&thread, input); });
  thread.invoke([] {});
  return 0;
}
