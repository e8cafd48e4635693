/*
 * Keeps a single probe for the whole process behind a mutex. Starting fills the slot under the
 * lock; both releases empty it under the lock but destroy the client only after unlocking. That
 * order matters because destruction waits for the probe's thread, whose callback may itself be
 * calling in here and waiting for the mutex.
 */
#include "native/lastmile_probe.h"

#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Probe {
  std::mutex mutex;
  std::unique_ptr<EventClient> client;
  void* owner = nullptr;
  LastmileProbeSetup setup;
};

// Never destroyed: a probe may still be released while the process exits.
Probe& probe() {
  static auto* instance = new Probe();
  return *instance;
}

// The release joins the probe's thread, which that thread cannot do itself.
void destroy(std::unique_ptr<EventClient> client) {
  if (!client) return;
  if (client->isEngineThread()) {
    // Nothing after the reset: the process may be ending meanwhile.
    std::thread([doomed = std::move(client)]() mutable { doomed.reset(); }).detach();
    return;
  }
  client.reset();
}

}  // namespace

void LastmileProbeStart(void* owner, const char* address, void (*callback)(void*, PingResult)) {
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mutex);
  // While a probe runs, the new owner, address and callback are ignored.
  if (p.client) return;
  p.client = std::make_unique<EventClient>(p.setup);
  p.owner = owner;
  EventClient::ResultCallback result;
  if (callback != nullptr) result = callback;
  p.client->start(owner, address, std::move(result));
}

void LastmileProbeRelease(void) {
  std::unique_ptr<EventClient> released;
  {
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mutex);
    // The slot is free once the lock drops, so a new probe may start while the old one is still
    // being torn down.
    released = std::move(p.client);
    p.owner = nullptr;
  }
  destroy(std::move(released));
}

void LastmileProbeReleaseOwnedBy(void* owner) {
  std::unique_ptr<EventClient> released;
  {
    Probe& p = probe();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.client || p.owner != owner) return;
    released = std::move(p.client);
    p.owner = nullptr;
  }
  destroy(std::move(released));
}

void LastmileProbeUseSetup(LastmileProbeSetup setup) {
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mutex);
  // A running probe is not told of the change; the next start passes this setup to its client.
  p.setup = std::move(setup);
}

LastmileProbeSetup LastmileProbeCurrentSetup() {
  Probe& p = probe();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.setup;
}
