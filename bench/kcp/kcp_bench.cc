// Request and reply of 200-byte messages, 10 per second, through the TCP-over-KCP tunnel and
// over plain TCP across the same lossy link with a 50 ms round trip, at 0 %, 5 % and 10 % loss.
// Prints the mean, p50 and p99 round trip and the bytes on the wire of each path, the ratios
// tunnel/TCP, and whether the tunnel meets its targets at 5 % loss and above: p99 at least 3x
// below TCP's, mean below TCP's, at most 20 % more bytes. It reports; it never fails a run.
//
// The link is two network namespaces joined by a user-space wire between their TUN devices
// (lossy_link.h) that delays every packet 25 ms each way and drops it by a seeded draw. The
// tunnel (its TCP client, the tunnel and the client's loopback in one namespace; the KCP server
// side and the echo server in the other) and plain TCP cross the wire side by side: for the
// tunnel its UDP datagrams, for TCP the kernel's own segments, recovered by the kernel's own
// machinery. Bytes are those of the IP packets offered to the wire, headers included.
//
// Where this process may not make network namespaces or TUN devices it says why and measures
// against a TCP model on loopback instead (tcp_model.h); --model asks for the model.
//
// Usage: bench_kcp [--model] [messages per run, default 300] [seed, default 7]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench/kcp/bench_sockets.h"
#include "bench/kcp/exchange.h"
#include "bench/kcp/lossy_link.h"
#include "bench/kcp/network_place.h"
#include "bench/kcp/tcp_model.h"
#include "platform/log/log.h"
#include "source/kcp_proxy_server.h"
#include "source/xkcp_client.h"

namespace {

constexpr std::chrono::milliseconds kOneWay{25};
constexpr double kTargetLoss = 0.05;
constexpr double kTargetP99Factor = 3.0;
constexpr double kTargetBytesRatio = 1.2;

struct Paths {
  Result tcp;
  Result kcp;
};

struct Settings {
  bool model = false;
  int count = 300;
  uint32_t seed = 7;
};

Result noReplies(int count) {
  Result none;
  none.missing = static_cast<size_t>(count);
  return none;
}

Result exchangeOn(int fd, int count) {
  if (fd < 0) {
    std::fprintf(stderr, "bench_kcp: cannot connect to the echo server\n");
    return noReplies(count);
  }
  Result r = exchange(fd, count);
  close(fd);
  return r;
}

// Runs the tunnel on a thread of `place` towards the KCP server side at `host`:`port` and the
// exchange through it, from the same place. Another program may hold the local port the
// tunnel picks, so a few are tried.
Result exchangeThroughTunnel(const NetworkPlace& place, const std::string& host, uint16_t port,
                             const Settings& settings) {
  std::mt19937 random(settings.seed);
  for (int attempt = 0; attempt < 30; ++attempt) {
    const int32_t localPort = 10201 + static_cast<int32_t>(random() % 99);
    std::promise<int32_t> ready;
    auto started = ready.get_future();
    std::thread tunnel = place.thread([&] {
      xkcp_client_start(host.c_str(), port, localPort, nullptr,
                        [&](int32_t result) { ready.set_value(result); });
    });
    if (started.get() != 0) {
      tunnel.join();
      continue;
    }
    const int fd =
        place.run([&] { return connectTcp(loopbackAddress(static_cast<uint16_t>(localPort))); });
    if (fd < 0) xkcp_client_stop();
    Result r = exchangeOn(fd, settings.count);
    tunnel.join();
    return r;
  }
  std::fprintf(stderr, "bench_kcp: the tunnel did not start\n");
  return noReplies(settings.count);
}

std::unique_ptr<platform::KcpProxyServer> startKcpServer(const std::string& address,
                                                         uint16_t echoPort) {
  platform::KcpProxyServer::Options options;
  options.udpAddress = address;
  options.targetPort = echoPort;
  auto server = platform::KcpProxyServer::start(options);
  if (server == nullptr) std::fprintf(stderr, "bench_kcp: the KCP server side did not start\n");
  return server;
}

Paths measureOverLink(LossyLink& link, const Settings& settings) {
  const NetworkPlace& serverSide = link.server();
  const auto anyAddress = ipv4Address("0.0.0.0", 0);
  const auto tcpEcho = serverSide.run([&] { return std::make_unique<EchoServer>(anyAddress); });
  const auto kcpEcho = serverSide.run([&] { return std::make_unique<EchoServer>(anyAddress); });
  const auto kcpServer =
      serverSide.run([&] { return startKcpServer(LossyLink::kServerAddress, kcpEcho->port()); });
  auto tcp = std::async(std::launch::async, [&] {
    const auto echo = ipv4Address(LossyLink::kServerAddress, tcpEcho->port());
    return exchangeOn(link.client().run([&] { return connectTcp(echo); }), settings.count);
  });
  Paths paths;
  paths.kcp = noReplies(settings.count);
  if (kcpServer != nullptr) {
    paths.kcp = exchangeThroughTunnel(link.client(), LossyLink::kServerAddress,
                                      kcpServer->udpPort(), settings);
  }
  paths.tcp = tcp.get();
  paths.tcp.bytes = link.wire().tcpBytes();
  paths.kcp.bytes = link.wire().udpBytes();
  return paths;
}

Paths measureOverModel(double loss, const Settings& settings) {
  const NetworkPlace here = NetworkPlace::here();
  // TCP runs beside the tunnel (only one tunnel can run at a time in a process).
  auto tcp = std::async(std::launch::async, [&] {
    EchoServer echo(loopbackAddress(0));
    TcpRelay relay(echo.port(), loss, settings.seed);
    Result r = exchangeOn(connectTcp(loopbackAddress(relay.port())), settings.count);
    r.bytes = relay.bytes();
    return r;
  });
  EchoServer echo(loopbackAddress(0));
  const auto kcpServer = startKcpServer("127.0.0.1", echo.port());
  Paths paths;
  paths.kcp = noReplies(settings.count);
  if (kcpServer != nullptr) {
    UdpRelay relay(kcpServer->udpPort(), loss, settings.seed);
    paths.kcp = exchangeThroughTunnel(here, "127.0.0.1", relay.port(), settings);
    paths.kcp.bytes = relay.bytes();
  }
  paths.tcp = tcp.get();
  return paths;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void printRow(double loss, const char* path, const Result& r, const Result& tcp) {
  std::printf("%5.0f%% %-5s %9.1f %9.1f %9.1f %10llu %8zu | %9.2f %8.2f %8.2f %10.2f\n", loss * 100,
              path, r.mean, r.p50, r.p99, static_cast<unsigned long long>(r.bytes), r.missing,
              ratio(r.mean, tcp.mean), ratio(r.p50, tcp.p50), ratio(r.p99, tcp.p99),
              ratio(static_cast<double>(r.bytes), static_cast<double>(tcp.bytes)));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints the targets at this loss and returns how many were missed.
int printTargets(double loss, const Paths& paths) {
  if (loss < kTargetLoss) return 0;
  const Result& kcp = paths.kcp;
  const Result& tcp = paths.tcp;
  if (kcp.received == 0 || tcp.received == 0 || kcp.missing > 0 || tcp.missing > 0) {
    std::printf("       targets at %.0f%% loss: MISSED, replies are missing\n", loss * 100);
    return 3;
  }
  const double below = ratio(tcp.p99, kcp.p99);
  const double mean = ratio(kcp.mean, tcp.mean);
  const double bytes = ratio(static_cast<double>(kcp.bytes), static_cast<double>(tcp.bytes));
  const bool p99Met = below >= kTargetP99Factor;
  const bool meanMet = mean < 1;
  const bool bytesMet = bytes <= kTargetBytesRatio;
  std::printf(
      "       targets at %.0f%% loss: p99 %.0fx below TCP %s (%.2fx), mean below TCP %s (%.2f),"
      " bytes at most %.2f of TCP %s (%.2f)\n",
      loss * 100, kTargetP99Factor, verdict(p99Met), below, verdict(meanMet), mean,
      kTargetBytesRatio, verdict(bytesMet), bytes);
  return !p99Met + !meanMet + !bytesMet;
}

Settings parse(int argc, char** argv) {
  Settings settings;
  int position = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--model") == 0) {
      settings.model = true;
    } else if (position++ == 0) {
      settings.count = std::max(10, std::atoi(argv[i]));
    } else {
      settings.seed = static_cast<uint32_t>(std::atoi(argv[i]));
    }
  }
  return settings;
}

// Makes a link at once to learn whether this process may, and says which baseline it uses.
bool chooseRealLink(const Settings& settings) {
  if (settings.model) {
    std::printf("baseline: TCP MODEL on loopback, as asked (--model)\n");
    return false;
  }
  std::string error;
  if (LossyLink::create(0, kOneWay, settings.seed, error) == nullptr) {
    std::printf(
        "baseline: TCP MODEL on loopback, NOT real TCP: cannot create network namespaces with"
        " TUN devices (%s)\n",
        error.c_str());
    return false;
  }
  std::printf(
      "baseline: real Linux TCP; both paths cross two network namespaces joined by a user-space"
      " wire between TUN devices\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  enterUserNamespaceIfUnprivileged();
  const Settings settings = parse(argc, argv);
  platform::log::setThreshold(platform::log::Level::Warning);

  std::printf(
      "request and reply, %zu-byte messages, 10 per second, %d per run, 50 ms round trip,"
      " seed %u\n",
      kMessageSize, settings.count, settings.seed);
  bool real = chooseRealLink(settings);
  std::printf("%-6s %-5s %9s %9s %9s %10s %8s | %9s %8s %8s %10s\n", "loss", "path", "mean_ms",
              "p50_ms", "p99_ms", "bytes", "missing", "mean/TCP", "p50/TCP", "p99/TCP",
              "bytes/TCP");
  int missed = 0;
  for (const double loss : {0.0, 0.05, 0.10}) {
    std::optional<Paths> paths;
    if (real) {
      std::string error;
      auto link = LossyLink::create(loss, kOneWay, settings.seed, error);
      if (link != nullptr) {
        paths = measureOverLink(*link, settings);
      } else {
        std::printf("cannot create the link any more (%s): TCP MODEL from here on\n",
                    error.c_str());
        real = false;
      }
    }
    if (!paths) paths = measureOverModel(loss, settings);
    printRow(loss, "tcp", paths->tcp, paths->tcp);
    printRow(loss, "kcp", paths->kcp, paths->tcp);
    missed += printTargets(loss, *paths);
    std::fflush(stdout);
  }
  if (missed == 0) {
    std::printf("all targets met\n");
  } else {
    std::printf("%d target(s) MISSED\n", missed);
  }
  return 0;
}
