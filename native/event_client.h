#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "native/icmp_transport.h"

class EventEngine;
class PingClient;

// One lastmile round trip: target 0 is the default gateway, 1 the other address.
struct PingResult {
  int32_t target;
  int32_t rtt;
};

// Where the probe finds its routing table and how it reaches the network.
struct LastmileProbeSetup {
  std::string routeTablePath = "/proc/net/route";
  // Empty: the system's ICMP socket (IcmpSocket).
  std::function<std::unique_ptr<IcmpTransport>(std::shared_ptr<EventEngine>)> transport;
};

// The probe's owner: probes the default gateway and the given address and hands every
// measured round trip above 0 ms to the result callback, on the engine's loop thread.
class EventClient {
 public:
  using ResultCallback = std::function<void(void* owner, PingResult)>;

  explicit EventClient(LastmileProbeSetup setup = {});
  // Not on the engine's loop thread, which it joins.
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // Starts once; later calls do nothing.
  void start(void* owner, const char* address, ResultCallback callback);
  void OnPingResult(const std::string& target, int32_t status, int32_t rttMs);

  bool isEngineThread() const;
  const std::string& gatewayText() const { return gateway_; }
  const std::string& otherText() const { return other_; }

 private:
  void addTargets();
  void releasePingClient();

  void* owner_ = nullptr;
  std::string gateway_;
  std::string other_;
  ResultCallback callback_;
  LastmileProbeSetup setup_;
  std::shared_ptr<EventEngine> engine_;
  std::unique_ptr<PingClient> pingClient_;
  bool started_ = false;
};
