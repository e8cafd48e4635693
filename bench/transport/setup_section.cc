// setup: the time from creating a connection's transports until both ends report Connected,
// for a full-ICE client and an ICE-lite server on 127.0.0.1 with DTLS on each (fingerprints
// checked). Beside it, as the baseline, the two halves on their own: the DTLS handshake on the
// simulated network without loss, and ICE without DTLS. Every kind is run kRuns times,
// interleaved so that all see the same load on the machine; each run has its own threads and
// sockets and must give all of them back. A run that has not connected by kDeadline counts as
// failed.

#include "bench/transport/setup_section.h"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "platform/webrtc/dtls_certificate.h"
#include "platform/webrtc/dtls_transport.h"
#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/ice_network_thread.h"
#include "platform/webrtc/nice_ice_transport.h"
#include "platform/webrtc/simulated_packet_transport.h"

namespace bench::transport {
namespace {

using namespace std::chrono_literals;
using platform::rtc::DtlsCertificate;
using platform::rtc::DtlsRole;
using platform::rtc::DtlsTransport;
using platform::rtc::EngineThread;
using platform::rtc::IceNetworkThread;
using platform::rtc::IceRole;
using platform::rtc::NiceIceConfig;
using platform::rtc::NiceIceTransport;
using platform::rtc::PacketTransport;
using platform::rtc::SimulatedPacketTransport;
using platform::rtc::TransportState;

constexpr int kRuns = 50;
constexpr auto kDeadline = 5s;

// Waits until both ends of a run have reported Connected, and notes when the second did.
class ConnectWatch {
 public:
  PacketTransport::Sink sinkFor(int side) {
    return {[](std::vector<uint8_t>, int64_t) {},
            [this, side](TransportState state) { onState(side, state); }};
  }
  // The time at which both were connected; empty when one failed or the deadline passed.
  std::optional<Clock::time_point> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kDeadline, [&] { return failed_ || (connected_[0] && connected_[1]); });
    if (failed_ || !connected_[0] || !connected_[1]) return std::nullopt;
    return bothAt_;
  }

 private:
  void onState(int side, TransportState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == TransportState::Connected && !connected_[side]) {
      connected_[side] = true;
      if (connected_[1 - side]) bothAt_ = Clock::now();
    }
    if (state == TransportState::Failed) failed_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_[2] = {false, false};
  bool failed_ = false;
  Clock::time_point bothAt_;
};

struct Certificates {
  std::shared_ptr<const DtlsCertificate> client = DtlsCertificate::generate();
  std::shared_ptr<const DtlsCertificate> server = DtlsCertificate::generate();
};

// The threads of one run; declared before the transports, so that they outlive them.
struct RunThreads {
  EngineThread engine{"bench-setup"};
  std::shared_ptr<IceNetworkThread> network = IceNetworkThread::create("bench-ice");
};

// Both ends of one connection's stack: the layers to stop, top first, once the run is over.
class Stack {
 public:
  void add(std::function<void()> stop) { stops_.push_back(std::move(stop)); }
  ~Stack() {
    for (auto it = stops_.rbegin(); it != stops_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> stops_;
};

std::shared_ptr<NiceIceTransport> makeIce(RunThreads& threads, IceRole role, Stack& stack) {
  NiceIceConfig config;
  config.role = role;
  config.localAddresses = {"127.0.0.1"};
  config.connectTimeout = kDeadline;
  auto ice = NiceIceTransport::create(&threads.engine, threads.network, config);
  stack.add([ice] {
    ice->stop();
    ice->setSink({});
  });
  return ice;
}

// The lite server learns only the client's credentials; the client gets the server's
// credentials and host candidate, as the descriptions carry them. A failed start leaves both
// unconnected, which the watch reports once its deadline has passed.
void connectIce(NiceIceTransport& client, NiceIceTransport& server) {
  if (!client.start() || !server.start()) return;
  server.connect(client.localCredentials(), {});
  client.connect(server.localCredentials(), server.localCandidates());
}

std::shared_ptr<DtlsTransport> makeDtls(RunThreads& threads, std::shared_ptr<PacketTransport> lower,
                                        std::shared_ptr<const DtlsCertificate> own,
                                        const DtlsCertificate& remote, DtlsRole role,
                                        Stack& stack) {
  DtlsTransport::Config config;
  config.role = role;
  config.remoteFingerprint = remote.fingerprint();
  config.handshakeTimeout = kDeadline;
  auto dtls = DtlsTransport::create(&threads.engine, std::move(lower), std::move(own), config);
  stack.add([dtls] {
    dtls->stop();
    dtls->setSink({});
  });
  return dtls;
}

// DTLS on both ends over the given lower transports, both reporting to the watch; the server
// starts first, so that the client's first flight finds it listening.
void startDtls(RunThreads& threads, const Certificates& certs,
               std::shared_ptr<PacketTransport> clientLower,
               std::shared_ptr<PacketTransport> serverLower, ConnectWatch& watch, Stack& stack) {
  auto client = makeDtls(threads, std::move(clientLower), certs.client, *certs.server,
                         DtlsRole::Client, stack);
  auto server = makeDtls(threads, std::move(serverLower), certs.server, *certs.client,
                         DtlsRole::Server, stack);
  client->setSink(watch.sinkFor(0));
  server->setSink(watch.sinkFor(1));
  server->start();
  client->start();
}

// One kind of run: builds and starts both ends, whose top layers report to the watch.
using Setup = void (*)(RunThreads&, const Certificates&, ConnectWatch&, Stack&);

void iceWithDtls(RunThreads& threads, const Certificates& certs, ConnectWatch& watch,
                 Stack& stack) {
  auto client = makeIce(threads, IceRole::Controlling, stack);
  auto server = makeIce(threads, IceRole::Lite, stack);
  // DTLS registers before ICE starts, so that it sees the ICE connection come up.
  startDtls(threads, certs, client, server, watch, stack);
  connectIce(*client, *server);
}

void dtlsOnSimulatedNetwork(RunThreads& threads, const Certificates& certs, ConnectWatch& watch,
                            Stack& stack) {
  static int counter = 0;
  const std::string clientName = "bench-client-" + std::to_string(counter);
  const std::string serverName = "bench-server-" + std::to_string(counter++);
  auto client = SimulatedPacketTransport::create(&threads.engine, clientName, serverName);
  auto server = SimulatedPacketTransport::create(&threads.engine, serverName, clientName);
  for (const auto& lower : {client, server}) stack.add([lower] { lower->stop(); });
  server->start();
  client->start();
  startDtls(threads, certs, client, server, watch, stack);
}

void iceAlone(RunThreads& threads, const Certificates&, ConnectWatch& watch, Stack& stack) {
  auto client = makeIce(threads, IceRole::Controlling, stack);
  auto server = makeIce(threads, IceRole::Lite, stack);
  client->setSink(watch.sinkFor(0));
  server->setSink(watch.sinkFor(1));
  connectIce(*client, *server);
}

// The set-up time of one run in ms; empty when it failed. The clock starts once the run's
// threads are up, as a factory's would be, and stops when the second end reports Connected.
std::optional<double> timeRun(Setup setup, const Certificates& certs) {
  RunThreads threads;
  ConnectWatch watch;
  std::optional<Clock::time_point> connectedAt;
  const auto start = Clock::now();
  {
    Stack stack;
    setup(threads, certs, watch, stack);
    connectedAt = watch.wait();
  }
  // Runs what the stopped layers left queued before the threads go.
  threads.network->invoke([] {});
  threads.engine.invoke([] {});
  if (!connectedAt) return std::nullopt;
  return millisBetween(start, *connectedAt);
}

struct Kind {
  const char* label;
  Setup setup;
  std::vector<double> samples;
  int failures = 0;
};

size_t entriesIn(const char* directory) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(directory),
                                           std::filesystem::directory_iterator()));
}

// Open descriptors and threads of this process, to find what a run left behind.
struct ProcessResources {
  size_t descriptors = entriesIn("/proc/self/fd");
  size_t threads = entriesIn("/proc/self/task");
};

void printKind(const Kind& kind) {
  std::printf("  %-30s median %7.2f ms   p99 %7.2f ms   failed %d of %d\n", kind.label,
              percentile(kind.samples, 0.5), percentile(kind.samples, 0.99), kind.failures, kRuns);
}

}  // namespace

bool setupSection() {
  const Certificates certs;
  if (!certs.client || !certs.server) {
    std::printf("setup: no certificate could be made\n");
    return false;
  }
  Kind kinds[] = {{"ICE + DTLS on 127.0.0.1", iceWithDtls, {}, 0},
                  {"DTLS alone, simulated network", dtlsOnSimulatedNetwork, {}, 0},
                  {"ICE alone on 127.0.0.1", iceAlone, {}, 0}};
  // One run of each first, so that what the libraries keep for the process is already there
  // when the resources are counted.
  for (const Kind& kind : kinds) timeRun(kind.setup, certs);
  const ProcessResources before;
  for (int run = 0; run < kRuns; ++run) {
    for (Kind& kind : kinds) {
      if (auto ms = timeRun(kind.setup, certs))
        kind.samples.push_back(*ms);
      else
        ++kind.failures;
    }
  }
  const ProcessResources after;

  std::printf("setup: creation until both ends are Connected, %d runs each (deadline %lld ms)\n",
              kRuns, static_cast<long long>(std::chrono::milliseconds(kDeadline).count()));
  for (const Kind& kind : kinds) printKind(kind);
  const double full = percentile(kinds[0].samples, 0.5);
  std::printf("  ratio of medians: %.2f of DTLS alone, %.2f of ICE alone, %.2f of their sum\n",
              full / percentile(kinds[1].samples, 0.5), full / percentile(kinds[2].samples, 0.5),
              full / (percentile(kinds[1].samples, 0.5) + percentile(kinds[2].samples, 0.5)));
  const bool clean = after.descriptors <= before.descriptors && after.threads <= before.threads;
  std::printf(
      "  left behind after the runs: %lld descriptors, %lld threads\n",
      static_cast<long long>(after.descriptors) - static_cast<long long>(before.descriptors),
      static_cast<long long>(after.threads) - static_cast<long long>(before.threads));
  int failures = 0;
  for (const Kind& kind : kinds) failures += kind.failures;
  return clean && failures == 0;
}

}  // namespace bench::transport
