#pragma once

#include "native/event_client.h"

extern "C" {
// Starts the one process-wide probe unless one runs; `address` and `callback` may be absent.
// The callback runs on the probe's own thread.
void LastmileProbeStart(void* owner, const char* address, void (*callback)(void*, PingResult));
// Destroys the running probe, if any. After it returns no callback runs, unless it was called
// on the probe's own thread, which it cannot wait for.
void LastmileProbeRelease(void);
}

// Releases the running probe only when `owner` started it: an owner that goes away must not
// leave the probe calling it.
void LastmileProbeReleaseOwnedBy(void* owner);

// How probes started from now on find the routing table and reach the network.
void LastmileProbeUseSetup(LastmileProbeSetup setup);
LastmileProbeSetup LastmileProbeCurrentSetup();
