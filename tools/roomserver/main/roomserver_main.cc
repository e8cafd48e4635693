// The room server program: serves rooms on a local port until it is interrupted.
//
//   roomserver [--port N] [--token TEXT] [--tls-cert FILE --tls-key FILE]
//              [--session-timeout SECONDS] [--login-timeout SECONDS]
//              [--max-connections N] [--media engine|fixed] [--media-address ADDRESS]
//              [--media-ports MIN-MAX] [--kcp-port N] [--kcp-max-sessions N]
//              [--kcp-max-sessions-per-address N] [--kcp-idle-timeout SECONDS]
//              [--collector-port N]

#include <arpa/inet.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/roomserver/collector.h"
#include "tools/roomserver/room_server.h"

namespace {

// Loopback, so until --media-address names another address, media reaches only clients on the same
// machine. usage() prints this same constant, which keeps the help text in step with main().
constexpr const char* kDefaultMediaAddress = "127.0.0.1";

// Goes to stderr for --help as well as for errors. The limits are read from default-constructed
// options, so a changed default shows up here by itself; milliseconds are divided by 1000 because
// the flags take seconds.
void usage() {
  const roomserver::RoomServerOptions defaults;
  std::fprintf(
      stderr,
      "usage: roomserver [--port N] [--token TEXT] [--tls-cert FILE --tls-key FILE]\n"
      "                  [--session-timeout SECONDS] [--login-timeout SECONDS]\n"
      "                  [--max-connections N] [--media engine|fixed]\n"
      "                  [--media-address ADDRESS] [--media-ports MIN-MAX] [--kcp-port N]\n"
      "                  [--kcp-max-sessions N] [--kcp-max-sessions-per-address N]\n"
      "                  [--kcp-idle-timeout SECONDS] [--collector-port N]\n"
      "Without --token the development token \"%s\" is accepted.\n"
      "--media engine (the default) forwards media between the participants through\n"
      "server endpoints; --media fixed answers with fixed descriptions only.\n"
      "Media flows over UDP on --media-address (default %s), on ports of\n"
      "--media-ports (default any free port).\n"
      "--kcp-port N also serves the WebSocket through KCP over UDP on port N (the\n"
      "tunnel's default server port is 10030). It keeps at most --kcp-max-sessions\n"
      "conversations (default %zu), --kcp-max-sessions-per-address from one address\n"
      "(default %zu), and closes one silent for --kcp-idle-timeout (default %u s).\n"
      "--login-timeout (default %lld) closes a connection that has not logged in by\n"
      "then; --max-connections (default %zu) caps the connections open at once.\n"
      "--collector-port N also runs the log collector (HTTP GET /collect) on port N\n"
      "(0 for any free one) and prints the first report of each kind it receives.\n",
      roomserver::kDevelopmentToken, kDefaultMediaAddress, defaults.kcpLimits.maxSessions,
      defaults.kcpLimits.maxSessionsPerAddress,
      static_cast<unsigned>(defaults.kcpLimits.idleTimeoutMs / 1000),
      static_cast<long long>(defaults.loginTimeout.count() / 1000), defaults.maxConnections);
}

// Succeeds only when strtod consumes the whole text: "80" passes, "80x" stops at the x and ""
// consumes nothing. Fractions, exponents and "nan" do parse, so callers must check the range;
// main() uses comparisons that have to hold, which "nan" fails. `out` is written even on failure.
bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// Takes numeric addresses only; a host name is refused, as nothing is looked up. The IPv6
// structure is large enough to hold the result of either attempt.
bool isIpAddress(const char* text) {
  in6_addr address{};
  return inet_pton(AF_INET, text, &address) == 1 || inet_pton(AF_INET6, text, &address) == 1;
}

// "MIN-MAX", 1 <= MIN <= MAX <= 65535.
bool parsePortRange(const std::string& text, uint16_t& min, uint16_t& max) {
  // Splits at the first dash: "40000-40100" gives 40000 and 40100. A leading dash leaves an empty
  // lower part, which parseNumber() refuses.
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  double low = 0;
  double high = 0;
  // The bounds are tested ahead of the casts to int, and the casts then catch fractions: "1.5-9"
  // fails because 1.5 differs from 1.
  if (!parseNumber(text.substr(0, dash).c_str(), low) ||
      !parseNumber(text.substr(dash + 1).c_str(), high) || low < 1 || high > 65535 || low > high ||
      low != static_cast<int>(low) || high != static_cast<int>(high)) {
    return false;
  }
  // Written only once every check has passed, because main() hands in the option fields themselves
  // and a refused range must leave them as they were.
  min = static_cast<uint16_t>(low);
  max = static_cast<uint16_t>(high);
  return true;
}

}  // namespace

// Exits with 0 after --help or an end signal, 1 when the server or the log collector cannot start,
// and 2 for a bad command line.
int main(int argc, char** argv) {
  // Frames of up to 1 MB come from clients the server does not know yet. A fixed threshold
  // keeps every such buffer in its own mapping that goes back to the system when freed;
  // glibc would otherwise raise the threshold after the first one and keep the memory of a
  // flood of them in its heap long after it ended.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  roomserver::RoomServerOptions options;
  options.port = 8188;
  options.media = roomserver::MediaMode::Engine;
  std::optional<uint16_t> collectorPort;
  // A server of its own process meets its clients on a real network.
  options.mediaNetwork.network = platform::rtc::PacketNetwork::Udp;
  options.mediaNetwork.udpAddress = kDefaultMediaAddress;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Tested before the check for a value, since help is the one flag that takes none.
    if (flag == "--help" || flag == "-h") {
      usage();
      return 0;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    // Steps over the value, so the next round starts at a flag again. When a flag is repeated, the
    // later value replaces the earlier one.
    const char* value = argv[++i];
    double number = 0;
    // Each branch tests the flag's name and its value together, so a known flag with a bad value
    // falls through to the last branch, just like an unknown flag.
    if (flag == "--port" && parseNumber(value, number) && number >= 0 && number <= 65535) {
      options.port = static_cast<uint16_t>(number);
    } else if (flag == "--token" && *value) {
      options.token = value;
    } else if (flag == "--tls-cert") {
      options.tlsCertFile = value;
    } else if (flag == "--tls-key") {
      options.tlsKeyFile = value;
    } else if (flag == "--media" && std::strcmp(value, "engine") == 0) {
      options.media = roomserver::MediaMode::Engine;
    } else if (flag == "--media" && std::strcmp(value, "fixed") == 0) {
      options.media = roomserver::MediaMode::FixedSdp;
    } else if (flag == "--media-address" && isIpAddress(value)) {
      options.mediaNetwork.udpAddress = value;
    } else if (flag == "--media-ports" && parsePortRange(value, options.mediaNetwork.udpPortMin,
                                                         options.mediaNetwork.udpPortMax)) {
    } else if (flag == "--kcp-port" && parseNumber(value, number) && number >= 0 &&
               number <= 65535) {
      options.kcpPort = static_cast<uint16_t>(number);
    } else if (flag == "--kcp-max-sessions" && parseNumber(value, number) && number >= 1 &&
               number <= 65535) {
      options.kcpLimits.maxSessions = static_cast<size_t>(number);
    } else if (flag == "--kcp-max-sessions-per-address" && parseNumber(value, number) &&
               number >= 1 && number <= 65535) {
      options.kcpLimits.maxSessionsPerAddress = static_cast<size_t>(number);
    } else if (flag == "--kcp-idle-timeout" && parseNumber(value, number) && number > 0 &&
               number <= 86400) {
      // Seconds may be fractional: 1.5 becomes 1500 ms. The cap of 86400 s gives 86,400,000 ms,
      // which fits in 32 bits.
      options.kcpLimits.idleTimeoutMs = static_cast<uint32_t>(number * 1000);
    } else if (flag == "--session-timeout" && parseNumber(value, number) && number > 0 &&
               number < 1e9) {
      options.sessionTimeout = std::chrono::milliseconds(static_cast<int64_t>(number * 1000));
    } else if (flag == "--login-timeout" && parseNumber(value, number) && number > 0 &&
               number < 1e9) {
      options.loginTimeout = std::chrono::milliseconds(static_cast<int64_t>(number * 1000));
    } else if (flag == "--collector-port" && parseNumber(value, number) && number >= 0 &&
               number <= 65535) {
      // Having a value is what turns the collector on, so port 0 still starts it.
      collectorPort = static_cast<uint16_t>(number);
    } else if (flag == "--max-connections" && parseNumber(value, number) && number >= 1 &&
               number <= 1e9) {
      options.maxConnections = static_cast<size_t>(number);
    } else {
      usage();
      return 2;
    }
  }
  // Checked after the loop because the two flags may come in either order.
  if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
    std::fprintf(stderr, "roomserver: --tls-cert and --tls-key go together\n");
    return 2;
  }

  // Wait for the end signal on this thread; the server runs on its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the server starts: new threads inherit the mask. Otherwise a signal could
  // land on one of them and end the process without the stops below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  roomserver::RoomServer server;
  if (!server.start(options)) {
    std::fprintf(stderr, "roomserver: cannot start\n");
    return 1;
  }
  if (options.token == roomserver::kDevelopmentToken) {
    std::fprintf(stderr, "roomserver: no --token given; the development token is accepted\n");
  }
  std::printf("roomserver listening on %s\n", server.url().c_str());
  roomserver::LogCollector collector;
  if (collectorPort) {
    // Set before start(), so that no report can arrive without a handler.
    collector.setReportHandler(roomserver::firstReportOfEachKind([](const std::string& line) {
      std::printf("%s\n", line.c_str());
      // Output to a pipe or file is buffered in blocks; flushing makes each report visible at
      // once.
      std::fflush(stdout);
    }));
    roomserver::LogCollector::Options collectorOptions;
    collectorOptions.port = *collectorPort;
    if (!collector.start(collectorOptions)) {
      std::fprintf(stderr, "roomserver: cannot start the log collector\n");
      return 1;
    }
    std::printf("log collector on %s\n", collector.url().c_str());
  }
  // The thread now blocks until the end, so the start-up lines would otherwise sit in the buffer.
  std::fflush(stdout);
  int received = 0;
  // A signal that came during start-up is still pending and is taken here at once. Either signal
  // ends the program alike.
  sigwait(&signals, &received);
  // Reached without --collector-port too, on a collector that was never started.
  collector.stop();
  server.stop();
  return 0;
}
