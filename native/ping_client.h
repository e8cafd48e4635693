#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "native/event_timer.h"
#include "native/icmp_transport.h"

// ICMP echo prober: one transport, a list of targets, one echo outstanding per target. The
// next echo to a target leaves `interval` after its reply, or after the reply time-out.
// Every call but construction and destruction runs on the timers' thread.
class PingClient {
 public:
  static constexpr int32_t kStatusReply = 0;
  static constexpr int32_t kStatusLoss = 1;
  static constexpr int32_t kDone = 0;
  static constexpr int32_t kNotAnAddress = -22;
  static constexpr int32_t kNoSocket = -19;

  // (target text, status, round trip in ms)
  using ResultCallback = std::function<void(const std::string&, int32_t, int32_t)>;

  struct Counters {
    uint64_t sendErrors = 0;
    uint64_t echoesSent = 0;
    uint64_t receiveErrors = 0;
    uint64_t packetsReceived = 0;
    uint64_t packetsTooShort = 0;
    uint64_t packetsNotOurs = 0;
    uint64_t packetsCorrupt = 0;
    uint64_t ownRequests = 0;
    uint64_t unknownTargets = 0;
  };

  struct evhost {
    std::string address;
    uint32_t addressValue = 0;  // network order
    uint8_t sequence = 1;
    std::unique_ptr<TimerBase> timeoutTimer;
    std::unique_ptr<TimerBase> sendTimer;
    uint64_t echoesSent = 0, replies = 0, losses = 0, bytesSent = 0, bytesReceived = 0;
    int64_t firstSendMs = 0, firstReplyMs = 0, lastSendMs = 0, lastReplyMs = 0;
    uint32_t rttMin = 4294967295u, rttMax = 0, rttSum = 0, rttSquareSum = 0;
  };

  PingClient(std::shared_ptr<TimerSource> timers, std::unique_ptr<IcmpTransport> transport,
             ResultCallback callback, int32_t intervalMs);
  ~PingClient();
  PingClient(const PingClient&) = delete;
  PingClient& operator=(const PingClient&) = delete;

  int32_t AddAddress(const std::string& address);
  int32_t ClearAddresses();

  const Counters& counters() const { return counters_; }
  const std::list<std::unique_ptr<evhost>>& targets() const { return targets_; }
  uint16_t identifier() const { return identifier_; }

 private:
  void SendEcho(evhost& target);
  void OnTimeout(evhost& target);
  void OnRead();
  void report(std::string address, int32_t status, int32_t rttMs);
  void onReply(evhost& target, uint32_t sendTimeLow, int64_t now, size_t length);
  evhost* targetNamed(const std::string& address);

  std::shared_ptr<TimerSource> timers_;
  std::unique_ptr<IcmpTransport> transport_;  // absent when no socket could be made
  ResultCallback callback_;
  int32_t echoLength_ = 24;
  int32_t replyTimeoutMs_ = 5000;
  int32_t intervalMs_;
  Counters counters_;
  uint16_t identifier_;
  std::list<std::unique_ptr<evhost>> targets_;
};
