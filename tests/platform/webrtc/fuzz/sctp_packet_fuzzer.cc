// Feeds arbitrary datagrams to the SCTP link as if they came from the network, once as they
// are and once with the checksum that the SCTP stack would write, so that the checks behind
// the checksum are reached too. Checks that exactly the packets the common-header check
// accepts come out, unchanged, and that the check reads the header it accepted.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/webrtc/sctp_common_header.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "tests/support/scripted_packet_transport.h"

namespace {

using platform::rtc::EngineThread;
using platform::rtc::SctpPacketLink;
using platform::test::ScriptedPacketTransport;
using Packet = std::vector<uint8_t>;

Packet withStackChecksum(Packet packet) {
  if (packet.size() < platform::rtc::kSctpCommonHeaderSize) return packet;
  std::memset(packet.data() + 8, 0, 4);
  const uint32_t checksum = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &checksum, 4);
  return packet;
}

void expectHeaderRead(const Packet& packet) {
  const auto check = platform::rtc::checkSctpPacket(packet.data(), packet.size());
  if (!check.ok()) return;
  const uint8_t* p = packet.data();
  if (check.header.sourcePort != (p[0] << 8 | p[1]) ||
      check.header.destinationPort != (p[2] << 8 | p[3]) ||
      check.header.verificationTag !=
          (uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7]))
    std::abort();
}

void feed(EngineThread* thread, const Packet& input) {
  auto wire = std::make_shared<ScriptedPacketTransport>(thread);
  auto link = SctpPacketLink::create(thread, wire);
  std::vector<Packet> received;
  link->setSink(
      {[&received](Packet packet, int64_t) { received.push_back(std::move(packet)); }, {}});
  link->start();

  std::vector<Packet> accepted;
  for (Packet packet : {input, withStackChecksum(input)}) {
    expectHeaderRead(packet);
    if (platform::rtc::checkSctpPacket(packet.data(), packet.size()).ok())
      accepted.push_back(packet);
    wire->deliver(packet);
  }
  link->stop();
  if (received != accepted || link->dropCounts().malformed != 2 - accepted.size()) std::abort();
}

}  // namespace

// Everything runs on the engine thread, where the link delivers, so that no input waits for a
// hop between threads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EngineThread thread("sctp-fuzz");
  platform::log::setThreshold(platform::log::Level::Error);
  const Packet input(data, data + size);
  thread.invoke([&] { feed(&thread, input); });
  return 0;
}
