// Linked into every test program: a session client that reaches "webrtcup" starts the
// lastmile probe, which would otherwise echo to this machine's default gateway. Here the probe
// finds no gateway, and its socket refuses every destination outside 127.0.0.0/8. Programs
// that do not link the probe leave the weak references empty and do nothing.
#include <arpa/inet.h>

#include <memory>

#include "native/icmp_transport.h"
#include "native/lastmile_probe.h"

void LastmileProbeUseSetup(LastmileProbeSetup setup) __attribute__((weak));
std::unique_ptr<IcmpTransport> makeIcmpSocket(std::shared_ptr<EventEngine> engine)
    __attribute__((weak));

namespace {

class LoopbackOnlyIcmp : public IcmpTransport {
 public:
  explicit LoopbackOnlyIcmp(std::unique_ptr<IcmpTransport> inner) : inner_(std::move(inner)) {}
  bool open(ReadableHandler onReadable) override { return inner_->open(std::move(onReadable)); }
  ssize_t sendTo(std::span<const uint8_t> packet, uint32_t address) override {
    if ((ntohl(address) >> 24) != 127) return -1;
    return inner_->sendTo(packet, address);
  }
  ssize_t receive(std::span<uint8_t> buffer) override { return inner_->receive(buffer); }
  IcmpReplyLayout replyLayout() const override { return inner_->replyLayout(); }
  std::optional<uint16_t> kernelIdentifier() const override { return inner_->kernelIdentifier(); }

 private:
  std::unique_ptr<IcmpTransport> inner_;
};

const bool kGuarded = [] {
  if (LastmileProbeUseSetup == nullptr || makeIcmpSocket == nullptr) return false;
  LastmileProbeUseSetup({"", [](std::shared_ptr<EventEngine> engine) {
                           return std::make_unique<LoopbackOnlyIcmp>(makeIcmpSocket(engine));
                         }});
  return true;
}();

}  // namespace
