// The room server program under many connected clients, beside the same with one client, in
// one run:
//   - log-ins per second: every client, alone in its own room, logs in ("setup" until its
//     "setuped") and out again ("destroy" until its "success") in a loop for --seconds, each
//     client waiting for its replies before the next request; the figure counts the log-ins of
//     all clients over the wall time of the loop, with p50 and p99 of one log-in beside it;
//   - keep-alive round trip: every client logs in once more, then the clients together send
//     --rate "keepalive" requests per second for --seconds, each client on an even period from
//     a random offset (one client: every 2 ms by default; 500: every second each), and time
//     each to its "ack" (p50 and p99). The total rate is the same for any number of clients,
//     so the ratio shows what the connections themselves cost;
//   - the server's CPU time (all its threads) per log-in and per keep-alive.
// The server is the `roomserver` program in a child process, so the clients' CPU is not
// counted as the server's. Every client is one WebSocket connection with its own reader thread
// and a thread that drives it; all clients of a run start each measurement together.
//
//   bench_roomserver [--clients N] [--seconds S] [--rate R]

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "platform/foundation/json.h"
#include "tests/support/room_test_client.h"
#include "tests/tools/roomserver/server_process.h"
#include "tools/roomserver/room_server.h"

namespace {

using bench::Clock;
using bench::millisBetween;
using bench::percentile;
namespace test = roomserver::test;

constexpr auto kReplyTimeout = std::chrono::seconds(5);

struct Settings {
  int clients = 500;
  double seconds = 3;
  double keepalivesPerSecond = 500;
};

// Raises the soft descriptor limit to the hard one, which the server program inherits: every
// client holds a socket here and one in the server.
bool raiseDescriptorLimit(int clients) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // A client's socket and its I/O context's descriptors, with room for the rest.
  const rlim_t needed = static_cast<rlim_t>(clients) * 4 + 64;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    std::fprintf(stderr, "%d clients need about %llu descriptors; the limit is %llu\n", clients,
                 static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(limit.rlim_cur));
    return false;
  }
  return true;
}

// CPU time of all the server's threads so far, from the scheduler's own counters.
std::chrono::nanoseconds cpuTimeOf(pid_t process) {
  int64_t total = 0;
  std::error_code error;
  std::string tasks = "/proc/" + std::to_string(process) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t running = 0;
    if (schedstat >> running) total += running;
  }
  return std::chrono::nanoseconds(total);
}

// Shows the end of what the server wrote, after a failure.
void printServerOutputEnd(const test::ServerProcess& server) {
  std::string output = server.output();
  if (output.size() > 2000) output.erase(0, output.size() - 2000);
  std::fprintf(stderr, "room server output (end):\n%s\n", output.c_str());
}

// What one client measured.
struct ClientFigures {
  std::vector<double> loginMs;
  std::vector<double> keepaliveMs;
  Clock::time_point loginLoopEnd;
  std::string failure;
};

// One connection to the server speaking the room protocol, driven by one thread.
class BenchClient {
 public:
  BenchClient(uint16_t port, int index, int phase) : port_(port), index_(index), phase_(phase) {}

  bool connect() {
    test::TestClient::Options options;
    options.port = port_;
    options.target = std::string("/janus?token=") + roomserver::kDevelopmentToken;
    options.protocols = {roomserver::kSubProtocol};
    std::string error;
    socket_ = test::TestClient::connect(options, &error);
    if (!socket_) figures.failure = "connect: " + error;
    return socket_ != nullptr;
  }

  // Logs in and out until the deadline, timing each log-in.
  void logInAndOutUntil(Clock::time_point deadline) {
    while (figures.failure.empty() && Clock::now() < deadline) {
      auto start = Clock::now();
      if (!logIn()) break;
      figures.loginMs.push_back(millisBetween(start, Clock::now()));
      logOut();
    }
    figures.loginLoopEnd = Clock::now();
  }

  // A keep-alive every period from `start` plus a random offset, until the deadline.
  void keepAliveUntil(Clock::time_point start, Clock::time_point deadline, Clock::duration period) {
    std::mt19937 random(static_cast<unsigned>(index_));
    std::uniform_int_distribution<Clock::rep> offset(0, period.count() - 1);
    auto next = start + Clock::duration(offset(random));
    while (figures.failure.empty()) {
      std::this_thread::sleep_until(next);
      if (Clock::now() >= deadline) break;
      Json::Value request = test::keepalive(sessionId_);
      auto sentAt = Clock::now();
      socket_->send(request);
      if (!awaitReply(request, "ack")) break;
      figures.keepaliveMs.push_back(millisBetween(sentAt, Clock::now()));
      next = std::max(next + period, Clock::now());
    }
  }

  bool logIn() {
    std::string room = "bench-" + std::to_string(phase_) + "-" + std::to_string(index_);
    Json::Value request = test::publisherSetup("bench", room, 1000 + index_, "bench");
    socket_->send(request);
    auto reply = awaitReply(request, "setuped");
    if (!reply) return false;
    sessionId_ = test::idAt(*reply, {"session_id"});
    return true;
  }

  ClientFigures figures;

 private:
  void logOut() {
    Json::Value request(Json::objectValue);
    request["janus"] = "destroy";
    request["transaction"] = test::newTransaction();
    request["session_id"] = static_cast<Json::UInt64>(sessionId_);
    socket_->send(request);
    awaitReply(request, "success");
  }

  std::optional<Json::Value> awaitReply(const Json::Value& request, const std::string& kind) {
    std::string transaction = platform::jsonString(request, "transaction").value_or("");
    auto reply = socket_->waitForReply(transaction, "", kReplyTimeout);
    auto replyKind = reply ? platform::jsonString(*reply, "janus") : std::nullopt;
    if (replyKind == kind) return reply;
    figures.failure = platform::jsonString(request, "janus").value_or("?") + ": " +
                      (reply ? platform::jsonCompact(*reply).value_or("?") : "no reply in time");
    return std::nullopt;
  }

  uint16_t port_;
  int index_;
  int phase_;
  std::unique_ptr<test::TestClient> socket_;
  uint64_t sessionId_ = 0;
};

struct PhaseFigures {
  int clients = 0;
  double connectMs = 0;
  double loginsPerSecond = 0;
  double loginP50 = 0, loginP99 = 0;
  double keepaliveP50 = 0, keepaliveP99 = 0;
  size_t logins = 0, keepalives = 0;
  double serverMicrosPerLogin = 0, serverMicrosPerKeepalive = 0;
};

// The shared schedule of one run; the main thread writes it while every client waits.
struct Schedule {
  Clock::time_point loginStart, loginEnd, keepaliveStart, keepaliveEnd;
};

double microsPer(std::chrono::nanoseconds cpu, size_t count) {
  return count ? static_cast<double>(cpu.count()) / 1e3 / static_cast<double>(count) : 0;
}

// Each client's measured run; failures are reported and make the phase fail.
std::optional<PhaseFigures> collect(const std::vector<std::unique_ptr<BenchClient>>& clients,
                                    const Schedule& schedule) {
  std::vector<double> logins, keepalives;
  Clock::time_point loginLoopEnd = schedule.loginStart;
  int failed = 0;
  for (const auto& client : clients) {
    const ClientFigures& own = client->figures;
    if (!own.failure.empty() && failed++ < 5) {
      std::fprintf(stderr, "%zu clients: %s\n", clients.size(), own.failure.c_str());
    }
    logins.insert(logins.end(), own.loginMs.begin(), own.loginMs.end());
    keepalives.insert(keepalives.end(), own.keepaliveMs.begin(), own.keepaliveMs.end());
    loginLoopEnd = std::max(loginLoopEnd, own.loginLoopEnd);
  }
  if (failed > 0) {
    std::fprintf(stderr, "%zu clients: %d of them failed\n", clients.size(), failed);
    return std::nullopt;
  }
  PhaseFigures figures;
  figures.clients = static_cast<int>(clients.size());
  figures.logins = logins.size();
  figures.loginsPerSecond =
      static_cast<double>(logins.size()) / (millisBetween(schedule.loginStart, loginLoopEnd) / 1e3);
  figures.loginP50 = percentile(logins, 0.5);
  figures.loginP99 = percentile(logins, 0.99);
  figures.keepalives = keepalives.size();
  figures.keepaliveP50 = percentile(keepalives, 0.5);
  figures.keepaliveP99 = percentile(keepalives, 0.99);
  return figures;
}

std::optional<PhaseFigures> runPhase(const test::ServerProcess& server, int count,
                                     const Settings& settings) {
  const uint16_t port = server.port();
  std::vector<std::unique_ptr<BenchClient>> clients;
  for (int i = 0; i < count; ++i) clients.push_back(std::make_unique<BenchClient>(port, i, count));
  std::barrier meet(count + 1);
  Schedule schedule;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(count / settings.keepalivesPerSecond));

  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&meet, &schedule, &client, period] {
      bool ok = client->connect();
      meet.arrive_and_wait();  // connected; the log-in schedule is written
      meet.arrive_and_wait();
      if (ok) client->logInAndOutUntil(schedule.loginEnd);
      meet.arrive_and_wait();  // log-ins done
      ok = ok && client->figures.failure.empty() && client->logIn();
      meet.arrive_and_wait();  // logged in; the keep-alive schedule is written
      meet.arrive_and_wait();
      if (ok) client->keepAliveUntil(schedule.keepaliveStart, schedule.keepaliveEnd, period);
    });
  }
  const auto seconds =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  auto connectStart = Clock::now();
  meet.arrive_and_wait();
  const double connectMs = millisBetween(connectStart, Clock::now());
  schedule.loginStart = Clock::now();
  schedule.loginEnd = schedule.loginStart + seconds;
  const auto loginCpuStart = cpuTimeOf(server.pid());
  meet.arrive_and_wait();
  meet.arrive_and_wait();
  const auto loginCpu = cpuTimeOf(server.pid()) - loginCpuStart;
  meet.arrive_and_wait();
  schedule.keepaliveStart = Clock::now();
  schedule.keepaliveEnd = schedule.keepaliveStart + seconds;
  const auto keepaliveCpuStart = cpuTimeOf(server.pid());
  meet.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const auto keepaliveCpu = cpuTimeOf(server.pid()) - keepaliveCpuStart;

  auto figures = collect(clients, schedule);
  if (!figures) return std::nullopt;
  figures->connectMs = connectMs;
  figures->serverMicrosPerLogin = microsPer(loginCpu, figures->logins);
  figures->serverMicrosPerKeepalive = microsPer(keepaliveCpu, figures->keepalives);
  return figures;
}

void printFigures(const PhaseFigures& one, const PhaseFigures& many, const Settings& settings) {
  std::printf(
      "room server program in a child process, every client in its own room; %.1f s "
      "per measurement, %.0f keep-alives per second in total\n",
      settings.seconds, settings.keepalivesPerSecond);
  std::printf("  %-30s %10s %10s %10s\n", "", "1 client", "clients", "ratio");
  auto count = [](const char* name, size_t a, size_t b) {
    std::printf("  %-30s %10zu %10zu\n", name, a, b);
  };
  count("clients", static_cast<size_t>(one.clients), static_cast<size_t>(many.clients));
  std::printf("  %-30s %10.1f %10.1f\n", "connect all (ms)", one.connectMs, many.connectMs);
  count("log-ins", one.logins, many.logins);
  auto row = [](const char* name, double a, double b, int decimals) {
    std::printf("  %-30s %10.*f %10.*f %10.2f\n", name, decimals, a, decimals, b,
                a > 0 ? b / a : 0.0);
  };
  row("log-ins per second", one.loginsPerSecond, many.loginsPerSecond, 0);
  row("log-in p50 (ms)", one.loginP50, many.loginP50, 3);
  row("log-in p99 (ms)", one.loginP99, many.loginP99, 3);
  row("server CPU per log-in (us)", one.serverMicrosPerLogin, many.serverMicrosPerLogin, 1);
  count("keep-alives", one.keepalives, many.keepalives);
  row("keep-alive p50 (ms)", one.keepaliveP50, many.keepaliveP50, 3);
  row("keep-alive p99 (ms)", one.keepaliveP99, many.keepaliveP99, 3);
  row("server CPU per keep-alive (us)", one.serverMicrosPerKeepalive, many.serverMicrosPerKeepalive,
      1);
}

bool parseArguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    double value = std::atof(argv[i + 1]);
    if (flag == "--clients" && value >= 1 && value <= 5000) {
      settings.clients = static_cast<int>(value);
    } else if (flag == "--seconds" && value > 0 && value <= 20) {
      settings.seconds = value;
    } else if (flag == "--rate" && value >= 1 && value <= 100000) {
      settings.keepalivesPerSecond = value;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parseArguments(argc, argv, settings)) {
    std::fprintf(stderr, "usage: bench_roomserver [--clients N] [--seconds S] [--rate R]\n");
    return 2;
  }
  if (!raiseDescriptorLimit(settings.clients)) return 1;
  // A client whose server went away must not end the run with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  std::string error;
  // The cap on open connections never decides a run, however many clients it has.
  auto server = test::ServerProcess::start(
      {"--max-connections", std::to_string(settings.clients + 16)}, &error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto one = runPhase(*server, 1, settings);
  auto many = one ? runPhase(*server, settings.clients, settings) : std::nullopt;
  if (!one || !many) {
    printServerOutputEnd(*server);
    return 1;
  }
  printFigures(*one, *many, settings);
  return 0;
}
