/*
 * One thread carries packets both ways: it sleeps until input or the next due time, drains each
 * side into its queue, then writes out what is due. Queues, generators and the scratch buffer are
 * used by that thread alone, while the counters and the stop flag are atomic because other threads
 * use them. Both descriptors must be non-blocking and outlive the object.
 */
#include "bench/kcp/lossy_wire.h"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Bounds each wait so that a stop is seen soon.
constexpr std::chrono::milliseconds kLongestWait{5};
constexpr size_t kLargestPacket = 65535;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kProtocolOffset = 9;

// The version sits in the upper half of the first byte. The size check also covers the protocol
// byte that keep reads.
bool isIpv4(const std::vector<uint8_t>& packet) {
  return packet.size() >= kIpv4HeaderSize && (packet[0] >> 4) == 4;
}

}  // namespace

LossyWire::LossyWire(int sideA, int sideB, double loss, std::chrono::microseconds oneWay,
                     uint32_t seed)
    : loss_(loss),
      oneWay_(oneWay),
      tcpDraws_(seed),
      udpDraws_(seed),
      directions_{{sideA, sideB, {}}, {sideB, sideA, {}}},
      scratch_(kLargestPacket) {
  // Started last, when every member the loop uses is ready.
  thread_ = std::thread([this] { run(); });
}

LossyWire::~LossyWire() {
  stop_ = true;
  thread_.join();
}

void LossyWire::run() {
  while (!stop_) {
    pollfd fds[2] = {{directions_[0].from, POLLIN, 0}, {directions_[1].from, POLLIN, 0}};
    // An overdue packet gives a negative wait, which becomes zero so that the poll returns at
    // once.
    const auto wait =
        std::clamp<Clock::duration>(nextDue() - Clock::now(), Clock::duration{}, kLongestWait);
    const auto waitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    // The seconds field can stay zero because the wait is at most 5 ms.
    const timespec timeout{0, static_cast<long>(waitNs)};
    ppoll(fds, 2, &timeout, nullptr);
    for (Direction& direction : directions_) receive(direction);
    const auto now = Clock::now();
    for (Direction& direction : directions_) deliverDue(direction, now);
  }
}

void LossyWire::receive(Direction& direction) {
  for (;;) {
    const ssize_t size = read(direction.from, scratch_.data(), scratch_.size());
    // Ends the drain when nothing is waiting, and also on a read error.
    if (size <= 0) return;
    std::vector<uint8_t> packet(scratch_.begin(), scratch_.begin() + size);
    if (!isIpv4(packet) || !keep(packet)) continue;
    direction.queue.push_back({Clock::now() + oneWay_, std::move(packet)});
  }
}

// Counts the packet before drawing, so dropped ones are included. Draws lie in [0, 1): a loss of 0
// keeps everything, and 0.05 drops draws below 0.05. Other protocols, such as ICMP, pass without a
// draw or a count.
bool LossyWire::keep(const std::vector<uint8_t>& packet) {
  std::uniform_real_distribution<double> draw(0, 1);
  switch (packet[kProtocolOffset]) {
    case IPPROTO_TCP:
      tcpBytes_ += packet.size();
      return draw(tcpDraws_) >= loss_;
    case IPPROTO_UDP:
      udpBytes_ += packet.size();
      return draw(udpDraws_) >= loss_;
    default:
      return true;
  }
}

void LossyWire::deliverDue(Direction& direction, Clock::time_point now) {
  // The queue is in due order, so the first packet not yet due ends the scan.
  while (!direction.queue.empty() && direction.queue.front().due <= now) {
    const std::vector<uint8_t>& packet = direction.queue.front().bytes;
    // A full device queue loses the packet, as a full link would.
    (void)!write(direction.to, packet.data(), packet.size());
    direction.queue.pop_front();
  }
}

LossyWire::Clock::time_point LossyWire::nextDue() const {
  Clock::time_point next = Clock::now() + kLongestWait;
  for (const Direction& direction : directions_) {
    if (!direction.queue.empty()) next = std::min(next, direction.queue.front().due);
  }
  return next;
}
