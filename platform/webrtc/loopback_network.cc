/*
 * Simulates a datagram network inside the process. Attaching registers a receiver under a
 * fragment; send looks the target up, applies the link's loss, delay and jitter, and queues the
 * delivery on the network's own thread. The network lock guards the maps and counters and is not
 * held while a receiver runs; each endpoint has its own lock for that. Destroying the attachment
 * unregisters the endpoint and waits for a delivery in progress.
 */
#include "platform/webrtc/loopback_network.h"

#include <map>
#include <mutex>
#include <random>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/live_objects.h"

namespace platform {

namespace {
// Shared by the attachment, the map and queued deliveries, so a datagram that falls due after the
// detach still finds a valid object.
struct EndpointState {
  // Recursive, so a receiver that drops its own attachment during a delivery does not deadlock.
  std::recursive_mutex mutex;  // held while a datagram is handed to the receiver
  bool alive = true;
  LoopbackNetwork::Receiver receiver;
};
}  // namespace

struct LoopbackNetwork::Impl {
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<EndpointState>> endpoints;
  // Keyed by sender and target, so the two directions of a link are independent.
  std::map<std::pair<std::string, std::string>, LinkCondition> conditions;
  LinkCondition defaultCondition;
  std::mt19937_64 random{std::random_device{}()};
  int nextPort = 50000;
  uint64_t delivered = 0;
  uint64_t dropped = 0;
  // Last declared; destroyed first, so no task runs against a destroyed map.
  rtc::EngineThread thread{"rtc-network"};
};

namespace {
class AttachmentImpl : public LoopbackNetwork::Attachment {
 public:
  AttachmentImpl(std::shared_ptr<LoopbackNetwork::Impl> impl, std::string ufrag,
                 std::string address, std::shared_ptr<EndpointState> state)
      : impl_(std::move(impl)),
        ufrag_(std::move(ufrag)),
        address_(std::move(address)),
        state_(std::move(state)) {}
  // The order matters: once out of the map, the endpoint gets no new datagrams. Taking its lock
  // then waits for a running delivery, and those still queued find alive false and do nothing.
  ~AttachmentImpl() override {
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      auto it = impl_->endpoints.find(ufrag_);
      if (it != impl_->endpoints.end() && it->second == state_) impl_->endpoints.erase(it);
    }
    std::lock_guard<std::recursive_mutex> lock(state_->mutex);
    state_->alive = false;
    state_->receiver = nullptr;
  }
  const std::string& ufrag() const override { return ufrag_; }
  const std::string& address() const override { return address_; }

 private:
  // Keeps the network's state alive for as long as an attachment needs it to detach.
  std::shared_ptr<LoopbackNetwork::Impl> impl_;
  std::string ufrag_;
  std::string address_;
  std::shared_ptr<EndpointState> state_;
  rtc::LiveCounted<rtc::LiveKind::NetworkAttachment> counted_;
};
}  // namespace

LoopbackNetwork::LoopbackNetwork() : impl_(std::make_shared<Impl>()) {}
LoopbackNetwork::~LoopbackNetwork() = default;

LoopbackNetwork& LoopbackNetwork::instance() {
  // Never destroyed: engine objects may still detach while the process exits.
  static LoopbackNetwork* network = new LoopbackNetwork();
  return *network;
}

std::unique_ptr<LoopbackNetwork::Attachment> LoopbackNetwork::attach(const std::string& ufrag,
                                                                     Receiver receiver) {
  // None for an empty fragment, a missing receiver or, below, a fragment already in use.
  if (ufrag.empty() || !receiver) return nullptr;
  auto state = std::make_shared<EndpointState>();
  state->receiver = std::move(receiver);
  std::string address;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->endpoints.count(ufrag)) return nullptr;
    impl_->endpoints[ufrag] = state;
    // Only a label, as no socket is opened. Ports count up from 50000 and are not reused after a
    // detach.
    address = "127.0.0.1:" + std::to_string(impl_->nextPort++);
  }
  return std::make_unique<AttachmentImpl>(impl_, ufrag, address, state);
}

// False only when nobody is attached under the target's fragment.
bool LoopbackNetwork::send(const std::string& fromUfrag, const std::string& toUfrag,
                           std::vector<uint8_t> datagram) {
  std::shared_ptr<EndpointState> target;
  int64_t delayUs = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->endpoints.find(toUfrag);
    if (it == impl_->endpoints.end()) {
      ++impl_->dropped;
      return false;
    }
    target = it->second;
    LinkCondition c = impl_->defaultCondition;
    if (auto ci = impl_->conditions.find({fromUfrag, toUfrag}); ci != impl_->conditions.end())
      c = ci->second;
    if (c.lossPercent > 0) {
      std::uniform_real_distribution<double> d(0, 100);
      // The draw lies from 0 up to but not including 100, so 25 loses about one datagram in four
      // and 100 loses them all.
      if (d(impl_->random) < c.lossPercent) {
        ++impl_->dropped;
        return true;  // sent, and lost on the way
      }
    }
    delayUs = int64_t(c.delayMs) * 1000;
    if (c.jitterMs > 0) {
      // Jitter only adds delay: 20 ms with a jitter of 5 gives 20000 to 25000 microseconds. Each
      // datagram draws its own, so a later one may fall due before an earlier one.
      std::uniform_int_distribution<int64_t> d(0, int64_t(c.jitterMs) * 1000);
      delayUs += d(impl_->random);
    }
    // Counted when scheduled, so it includes datagrams whose receiver detaches before they fall
    // due.
    ++impl_->delivered;
  }
  // The planned arrival, worked out now, so lateness of the delivery thread does not show in it.
  int64_t arrivalMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch() + std::chrono::microseconds(delayUs))
          .count();
  auto deliver = [target, fromUfrag, arrivalMs, data = std::move(datagram)]() mutable {
    std::lock_guard<std::recursive_mutex> lock(target->mutex);
    if (target->alive && target->receiver) target->receiver(fromUfrag, std::move(data), arrivalMs);
  };
  impl_->thread.postDelayed(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(delayUs)),
      std::move(deliver));
  return true;
}

void LoopbackNetwork::setLinkCondition(const std::string& fromUfrag, const std::string& toUfrag,
                                       LinkCondition condition) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->conditions[{fromUfrag, toUfrag}] = condition;
}

void LoopbackNetwork::setLinkConditionBetween(const std::string& a, const std::string& b,
                                              LinkCondition condition) {
  setLinkCondition(a, b, condition);
  setLinkCondition(b, a, condition);
}

// Applies to later sends between pairs without a condition of their own; datagrams already queued
// keep their delay.
void LoopbackNetwork::setDefaultLinkCondition(LinkCondition condition) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->defaultCondition = condition;
}

void LoopbackNetwork::clearLinkConditions() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->conditions.clear();
  impl_->defaultCondition = LinkCondition{};
}

size_t LoopbackNetwork::attachedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->endpoints.size();
}

uint64_t LoopbackNetwork::deliveredCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->delivered;
}

uint64_t LoopbackNetwork::droppedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->dropped;
}

}  // namespace platform
