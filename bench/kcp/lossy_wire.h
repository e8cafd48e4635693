#pragma once

// A user-space wire between two TUN devices: every IPv4 packet read from one side is written
// to the other after a fixed one-way delay, unless a seeded draw drops it. Each transport
// protocol has its own generator, so a UDP flow and a TCP flow crossing the wire side by side
// each meet the same sequence of draws whatever the other one sends. Counts the bytes of every
// packet offered to the wire (IP header included, dropped packets too), per protocol. Other
// packets (IPv6 neighbour traffic of the devices) are not carried.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

class LossyWire {
 public:
  LossyWire(int sideA, int sideB, double loss, std::chrono::microseconds oneWay, uint32_t seed);
  ~LossyWire();
  LossyWire(const LossyWire&) = delete;
  LossyWire& operator=(const LossyWire&) = delete;

  uint64_t tcpBytes() const { return tcpBytes_; }
  uint64_t udpBytes() const { return udpBytes_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Direction {
    int from;
    int to;
    std::deque<Packet> queue;  // in due order: the delay is the same for every packet
  };

  void run();
  void receive(Direction& direction);
  bool keep(const std::vector<uint8_t>& packet);
  static void deliverDue(Direction& direction, Clock::time_point now);
  Clock::time_point nextDue() const;

  const double loss_;
  const Clock::duration oneWay_;
  std::mt19937 tcpDraws_;
  std::mt19937 udpDraws_;
  Direction directions_[2];
  std::vector<uint8_t> scratch_;
  std::atomic<uint64_t> tcpBytes_{0};
  std::atomic<uint64_t> udpBytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
