/*
 * Works out two probe targets, the default gateway and a given address, and runs a ping client for
 * them on an event engine's loop thread. start() resolves the addresses on the calling thread,
 * then has the loop build the prober, whose results come back through OnPingResult() to the
 * owner's callback. Teardown goes the other way: the prober is released while the engine still
 * exists, then the engine, then the callback.
 */
#include "native/event_client.h"

#include <utility>

#include "native/core_log.h"
#include "native/event_engine.h"
#include "native/icmp_socket.h"
#include "native/lastmile_address.h"
#include "native/ping_client.h"

namespace {

constexpr int32_t kProbeIntervalMs = 2000;
// How long start and release wait for the loop thread to take their work.
constexpr int32_t kLoopWaitMs = 5000;

}  // namespace

EventClient::EventClient(LastmileProbeSetup setup) : setup_(std::move(setup)) {
  CoreLog(kCoreLogInfo, "[eventclient]");
  engine_ = EventEngine::create();
}

EventClient::~EventClient() {
  CoreLog(kCoreLogInfo, "[ping] eventclient release");
  releasePingClient();
  engine_.reset();
  callback_ = nullptr;
}

bool EventClient::isEngineThread() const { return engine_ && engine_->isLoopThread(); }

void EventClient::start(void* owner, const char* address, ResultCallback callback) {
  if (started_) return;
  started_ = true;
  owner_ = owner;
  callback_ = std::move(callback);
  std::string candidate;
  // There is no early exit, so with several valid gateways the last one in the list is probed.
  for (const auto& gateway : GetDefaultGateways(setup_.routeTablePath)) {
    if (!IsDottedIPv4(gateway)) continue;
    candidate = gateway;
    CoreLog(kCoreLogInfo, "[eventclient] gateway:%s", candidate.c_str());
  }
  // Both targets are stored before work is handed to the loop, because addTargets() and
  // OnPingResult() read them there without a lock.
  gateway_ = NormalizeAddress(candidate);
  other_ = NormalizeAddress(address == nullptr ? "" : address);
  // The prober's socket event and timers fire on the loop thread, so it is built and given
  // its targets there.
  const int32_t result = engine_->runAndWait([this] { addTargets(); }, kLoopWaitMs);
  if (result != quelo::rtc::kQueueOk) {
    CoreLog(kCoreLogWarning, "[eventclient] the event thread did not start the probe (%d)", result);
  }
}

void EventClient::addTargets() {
  auto transport = setup_.transport ? setup_.transport(engine_) : makeIcmpSocket(engine_);
  // The result lambda captures this, so the prober must be gone before the client's members are
  // destroyed; the destructor sees to that.
  pingClient_ = std::make_unique<PingClient>(
      engine_, std::move(transport),
      [this](const std::string& target, int32_t status, int32_t rtt) {
        OnPingResult(target, status, rtt);
      },
      kProbeIntervalMs);
  // An address that is not dotted IPv4, such as the empty text when none was found, is skipped and
  // the other is still probed.
  if (IsDottedIPv4(gateway_)) pingClient_->AddAddress(gateway_);
  if (IsDottedIPv4(other_)) pingClient_->AddAddress(other_);
}

void EventClient::releasePingClient() {
  const int32_t result = engine_->runAndWait(
      [this] {
        // The prober is absent when start() was never called or did not get as far as building it.
        if (!pingClient_) return;
        pingClient_->ClearAddresses();
        pingClient_.reset();
      },
      kLoopWaitMs);
  if (result == quelo::rtc::kQueueOk) return;
  // The loop did not take it: once its thread has ended, nothing else touches the prober.
  engine_->shutdown();
  if (pingClient_) pingClient_->ClearAddresses();
  pingClient_.reset();
}

void EventClient::OnPingResult(const std::string& target, int32_t status, int32_t rttMs) {
  if (status != PingClient::kStatusReply || rttMs <= 0) return;
  int32_t which = 0;
  // The gateway is compared first, so if both targets are the same address its results are
  // reported as target 0.
  if (target == gateway_) {
    which = 0;
  } else if (target == other_) {
    which = 1;
  } else {
    return;
  }
  if (callback_) callback_(owner_, PingResult{which, rttMs});
}
