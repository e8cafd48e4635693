// Reports per second: room-event reports asked of a session client from another thread, built
// on the main queue and delivered over HTTP to the local log collector, against bare GETs of a
// report URL of the same size through the same HTTP client to the same collector, measured in
// turn in the same run. Also the building alone (envelope, JSON text, Base64 URL) per second.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "common/rtc_report_type.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/http/http_client.h"
#include "platform/log/log.h"
#include "tests/common/recording_signal_channel.h"
#include "tools/roomserver/collector.h"

namespace {

using bench::Clock;

constexpr size_t kReports = 2000;
constexpr int kRounds = 3;

// The channel of a joined session, as far as reports ask it.
class JoinedChannel : public RecordingSignalChannel {
 public:
  JoinedChannel() {
    roomId = 1234;
    sessionId = 5678;
  }
};

Json::Value typicalReport() {
  Json::Value report(Json::objectValue);
  report["env"] = "online";
  report["appId"] = "bench";
  report["roomId"] = 1234;
  report["timestamp"] = Json::UInt64(1700000000000);
  report["userId"] = 1001;
  report["message"]["roomEvent"]["userName"] = "user1001";
  report["message"]["roomEvent"]["eventDescription"] = "USER_EVENT_JOINED_1002";
  return report;
}

// Seconds until the collector holds `total` reports, or a negative value when it never does.
double waitFor(const roomserver::LogCollector& collector, size_t total, Clock::time_point start) {
  if (!collector.waitForReports(total, std::chrono::seconds(60))) return -1;
  return bench::millisBetween(start, Clock::now()) / 1000.0;
}

double clientReportsPerSecond(RTCClient& client, const roomserver::LogCollector& collector) {
  const size_t before = collector.reports().size();
  const auto start = Clock::now();
  for (size_t i = 0; i < kReports; ++i) client.reportRoomEventInfo("USER_EVENT_JOINED_1002");
  const double seconds = waitFor(collector, before + kReports, start);
  return seconds > 0 ? kReports / seconds : 0;
}

double bareGetsPerSecond(const std::string& url, const roomserver::LogCollector& collector) {
  const size_t before = collector.reports().size();
  auto http = platform::HttpClient::shared();
  const auto start = Clock::now();
  for (size_t i = 0; i < kReports; ++i) {
    http->get(
        url, [](std::optional<platform::HttpResponse>, std::string, std::optional<std::string>) {});
  }
  const double seconds = waitFor(collector, before + kReports, start);
  return seconds > 0 ? kReports / seconds : 0;
}

double builtPerSecond() {
  const Json::Value report = typicalReport();
  size_t sink = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < kReports * 10; ++i) {
    Json::Value copy = report;
    copy["timestamp"] = Json::UInt64(1700000000000 + i);
    sink +=
        RtcLogInfoReporter::reportUrl(*platform::jsonCompact(copy), RtcReportTypeRoomEvent).size();
  }
  const double seconds = bench::millisBetween(start, Clock::now()) / 1000.0;
  return sink > 0 && seconds > 0 ? static_cast<double>(kReports * 10) / seconds : 0;
}

}  // namespace

int main() {
  platform::log::setThreshold(platform::log::Level::Error);
  roomserver::LogCollector::Options options;
  options.maxReports = kReports * kRounds * 2 + 10;
  roomserver::LogCollector collector;
  if (!collector.start(options)) {
    std::fprintf(stderr, "bench_reports: the log collector did not start\n");
    return 1;
  }
  RtcLogInfoReporter::setCollectorUrl(collector.url());

  auto main = platform::DispatchQueue::main();
  std::shared_ptr<RTCClient> client;
  main->sync([&] {
    client = RTCClient::initWithDelegate(std::weak_ptr<RTCClientDelegate>(), "bench", "token",
                                         false, std::make_shared<RTCSettingContext>());
    client->setSignalChannelFactory([](bool) { return std::make_shared<JoinedChannel>(); });
    client->connectToRoomWithId("room", 1001, "user1001", false);
  });

  const std::string url = RtcLogInfoReporter::reportUrl(*platform::jsonCompact(typicalReport()),
                                                        RtcReportTypeRoomEvent);
  std::vector<double> clientRates, bareRates;
  for (int round = 0; round < kRounds; ++round) {
    clientRates.push_back(clientReportsPerSecond(*client, collector));
    bareRates.push_back(bareGetsPerSecond(url, collector));
  }
  const double clientRate = bench::percentile(clientRates, 0.5);
  const double bareRate = bench::percentile(bareRates, 0.5);
  std::printf("reports: %zu room-event reports per round, %d rounds, median\n", kReports, kRounds);
  std::printf("  client reports delivered: %8.0f /s\n", clientRate);
  std::printf("  bare GETs of the same size: %6.0f /s\n", bareRate);
  std::printf("  ratio (client / bare):    %8.2f\n", bareRate > 0 ? clientRate / bareRate : 0);
  std::printf("  reports built (no delivery): %5.0f /s\n", builtPerSecond());
  main->sync([&] { client.reset(); });
  collector.stop();
  return clientRate > 0 && bareRate > 0 ? 0 : 1;
}
