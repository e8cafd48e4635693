#pragma once

// The fallback where the benchmark may not make network namespaces: relays on loopback that
// model a lossy link with a 50 ms round trip.
//
// UdpRelay carries the tunnel's datagrams and really drops them. TCP segments cannot be
// dropped from user space, so TcpRelay carries real TCP and charges a lost segment what Linux
// TCP's recovery costs at this rate in the simplest model (one segment in flight, no duplicate
// acknowledgements, no tail-loss probe): a retransmission after the timeout (250 ms at a 50 ms
// round trip, doubling), with the stream's order kept. The model overstates what real TCP
// loses. Bytes count IP and transport headers: 28 per datagram for UDP, 52 per segment for TCP
// (timestamps) and one 52-byte acknowledgement per delivered segment.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

// Datagrams between the tunnel and the KCP server side, delayed and dropped.
class UdpRelay {
 public:
  UdpRelay(uint16_t serverPort, double loss, uint32_t seed);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t port() const;
  uint64_t bytes() const { return bytes_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    bool toServer;
    std::string data;
  };

  void receive(int fd, bool toServer);
  void run();

  double loss_;
  std::mt19937 random_;
  int clientSide_;
  int serverSide_;
  sockaddr_in server_;
  sockaddr_in client_{};
  std::multimap<std::pair<Clock::time_point, uint64_t>, Pending> pending_;
  uint64_t order_ = 0;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One TCP connection relayed with the delay and modelled loss recovery of a lossy link.
class TcpRelay {
 public:
  TcpRelay(uint16_t targetPort, double loss, uint32_t seed);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const;
  uint64_t bytes() const { return bytes_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string data;
  };
  struct Direction {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Chunk> chunks;
    Clock::time_point lastDue{};
    bool ended = false;
  };

  Clock::duration recoveryDelay(size_t size);
  void pipe(int from, int to, Direction& d);
  void run();

  double loss_;
  std::mutex randomMutex_;
  std::mt19937 random_;
  int listener_;
  uint16_t targetPort_;
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};
