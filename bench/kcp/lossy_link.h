#pragma once

// A lossy link between two network namespaces: a client side and a server side, each with a
// TUN device, joined by a LossyWire in this process. Each side reaches the other at its
// address on the link; everything goes away with the object.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/kcp/lossy_wire.h"
#include "bench/kcp/network_place.h"
#include "bench/kcp/tun_device.h"

class LossyLink {
 public:
  static constexpr const char* kClientAddress = "10.213.0.1";
  static constexpr const char* kServerAddress = "10.213.0.2";

  // Null with `error` filled when the namespaces or the devices cannot be made.
  static std::unique_ptr<LossyLink> create(double loss, std::chrono::microseconds oneWay,
                                           uint32_t seed, std::string& error);

  const NetworkPlace& client() const { return client_; }
  const NetworkPlace& server() const { return server_; }
  const LossyWire& wire() const { return *wire_; }

 private:
  LossyLink(NetworkPlace client, NetworkPlace server, TunDevice clientTun, TunDevice serverTun,
            double loss, std::chrono::microseconds oneWay, uint32_t seed);

  NetworkPlace client_;
  NetworkPlace server_;
  TunDevice clientTun_;
  TunDevice serverTun_;
  std::unique_ptr<LossyWire> wire_;  // last: it stops before the devices go
};
