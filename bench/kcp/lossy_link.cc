/*
 * Builds two namespaces with a TUN device in each and joins the devices by a wire. The steps that
 * report failure through the error run in create, which returns null at the first one, so the
 * constructor receives finished parts only.
 */
#include "bench/kcp/lossy_link.h"

#include <optional>

namespace {

// One name serves both devices, since each lives in its own namespace.
constexpr const char* kDeviceName = "kcpbench0";

// A TUN device belongs to the namespace of the thread that opens it, hence the detour through a
// thread of the place. That thread is joined before run returns, so the error is filled by then.
std::optional<TunDevice> deviceIn(const NetworkPlace& place, const char* local, const char* peer,
                                  std::string& error) {
  return place.run([&] { return TunDevice::open(kDeviceName, local, peer, error); });
}

}  // namespace

std::unique_ptr<LossyLink> LossyLink::create(double loss, std::chrono::microseconds oneWay,
                                             uint32_t seed, std::string& error) {
  std::optional<NetworkPlace> client = NetworkPlace::newNamespace(error);
  if (!client) return nullptr;
  std::optional<NetworkPlace> server = NetworkPlace::newNamespace(error);
  if (!server) return nullptr;
  std::optional<TunDevice> clientTun = deviceIn(*client, kClientAddress, kServerAddress, error);
  if (!clientTun) return nullptr;
  std::optional<TunDevice> serverTun = deviceIn(*server, kServerAddress, kClientAddress, error);
  if (!serverTun) return nullptr;
  return std::unique_ptr<LossyLink>(new LossyLink(std::move(*client), std::move(*server),
                                                  std::move(*clientTun), std::move(*serverTun),
                                                  loss, oneWay, seed));
}

// The wire takes its descriptors from the members because the parameters have been moved from by
// then. This needs both devices declared before wire_, as members are initialised in declaration
// order.
LossyLink::LossyLink(NetworkPlace client, NetworkPlace server, TunDevice clientTun,
                     TunDevice serverTun, double loss, std::chrono::microseconds oneWay,
                     uint32_t seed)
    : client_(std::move(client)),
      server_(std::move(server)),
      clientTun_(std::move(clientTun)),
      serverTun_(std::move(serverTun)),
      wire_(std::make_unique<LossyWire>(clientTun_.fd(), serverTun_.fd(), loss, oneWay, seed)) {}
