// Quality monitoring cost of the session client in a 16-party room: the CPU time of everything
// it does for quality in one 5 s tick period with 15 remote users whose audio and video it
// receives on one subscriber connection:
//   - the tick of 16 service-level records (the own stream and 15 received ones), each building
//     its service-level report down to the request URL (envelope, JSON text, Base64); only the
//     HTTP request itself is left out (bench_reports measures delivery),
//   - 25 network-down polls (every 0.2 s) over the 15 received video streams, each feeding the
//     user's network-down state,
//   - 17 audio-level polls (every 300 ms, the default interval) over the received audio
//     streams and the own sender,
// beside the baseline of the statistics parse the client already runs in the same period (the
// 2 s poll of the subscriber connection, 2.5 times per 5 s). Target: under 1 % of one core per
// tick period, i.e. under 50 ms per 5 s. Everything runs on the main queue, as in the client.
//
//   bench_reports_tick [--periods N]   (default 200)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "tests/common/recording_signal_channel.h"

namespace {

constexpr int kRemoteUsers = 15;
constexpr int kNetworkDownPollsPerTick = 25;
constexpr int kAudioPollsPerTick = 17;
constexpr double kStatsParsesPerTick = 2.5;
constexpr double kTickSeconds = 5.0;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A joined room's channel whose users are found by SSRC, without recording the lookups.
class RoomChannel : public RecordingSignalChannel {
 public:
  RoomChannel() { roomId = 1234; }
  std::optional<int64_t> getUserIDBySSRC(const std::string& ssrc) override {
    auto it = users_.find(ssrc);
    return it == users_.end() ? std::nullopt : std::optional<int64_t>(it->second);
  }
  std::shared_ptr<RtcRoomUserInfo> getUserWithID(std::optional<int64_t>) override {
    return nullptr;
  }
  std::optional<int64_t> getHandleIDByUserID(std::optional<int64_t>) override { return 900; }
  void addUser(const std::string& ssrc, int64_t user) { users_[ssrc] = user; }

 private:
  std::map<std::string, int64_t> users_;
};

// The subscriber connection's legacy statistics with 15 audio and 15 video streams received.
std::vector<RTCLegacyStatsReport> roomReports(RoomChannel& channel) {
  std::vector<RTCLegacyStatsReport> reports;
  for (int i = 0; i < kRemoteUsers; ++i) {
    const int64_t user = 2000 + i;
    const std::string audio = std::to_string(10000 + i);
    const std::string video = std::to_string(20000 + i);
    channel.addUser(audio, user);
    channel.addUser(video, user);
    reports.emplace_back(0, "ssrc", "ssrc_" + audio + "_recv",
                         std::map<std::string, std::string>{{"ssrc", audio},
                                                            {"mediaType", "audio"},
                                                            {"audioOutputLevel", "8000"},
                                                            {"bytesReceived", "123456"},
                                                            {"packetsReceived", "2000"},
                                                            {"packetsLost", "3"},
                                                            {"googCurrentDelayMs", "60"}});
    reports.emplace_back(0, "ssrc", "ssrc_" + video + "_recv",
                         std::map<std::string, std::string>{{"ssrc", video},
                                                            {"mediaType", "video"},
                                                            {"networkDownLevel", "0"},
                                                            {"bytesReceived", "9876543"},
                                                            {"packetsReceived", "9000"},
                                                            {"packetsLost", "12"},
                                                            {"googFrameRateReceived", "24"},
                                                            {"googFrameRateDecoded", "24"},
                                                            {"googFrameWidthReceived", "720"},
                                                            {"googFrameHeightReceived", "1280"},
                                                            {"googEndToEndTime", "80"}});
  }
  reports.emplace_back(0, "VideoBwe", "bweforvideo",
                       std::map<std::string, std::string>{{"googAvailableReceiveBandwidth", "1"}});
  return reports;
}

struct Figures {
  double qualityMs = 0;
  double baselineMs = 0;
  double reportsPerPeriod = 0;
};

Figures measure(int periods) {
  auto channel = std::make_shared<RoomChannel>();
  auto client =
      RTCClient::initWithDelegate({}, "app", "t", false, std::make_shared<RTCSettingContext>());
  client->setSignalChannelFactory([channel](bool) { return channel; });
  client->setIsEnableMultiStream(true);
  size_t built = 0;
  client->setReportSink([&built](const Json::Value& report, int64_t type) {
    if (auto text = platform::jsonCompact(report)) {
      built += RtcLogInfoReporter::reportUrl(*text, type).size() > 0;
    }
  });
  client->createPeerConnectionFactory();
  RTCClient::setSignalServerUrlWithSSL("127.0.0.1", "1", false);
  client->connectToRoomWithId("room", 1000, "me", false);
  client->onPublisherJoined(500);
  const auto reports = roomReports(*channel);
  for (int i = 0; i < kRemoteUsers; ++i) client->onSubscribeStart(2000 + i);
  client->setAudioLevelEnable(true);

  std::vector<std::shared_ptr<SLIStreamInfo>> records{client->statsSLIPush()};
  for (int i = 0; i < kRemoteUsers; ++i) records.push_back(client->remoteSli(2000 + i));

  Figures figures;
  const double start = threadCpuMs();
  for (int p = 0; p < periods; ++p) {
    for (auto& record : records) {
      if (record) record->tick();
    }
    for (int i = 0; i < kNetworkDownPollsPerTick; ++i) client->pollNetworkDownState(reports);
    for (int i = 0; i < kAudioPollsPerTick; ++i) client->parseAudioLevels(reports, 900);
  }
  figures.qualityMs = (threadCpuMs() - start) / periods;

  auto builder = std::make_shared<RTCStatsBuilder>();
  const int parses = static_cast<int>(periods * kStatsParsesPerTick);
  const double baselineStart = threadCpuMs();
  for (int i = 0; i < parses; ++i) builder->parseStatsArray(reports);
  figures.baselineMs = (threadCpuMs() - baselineStart) / periods;

  client->releaseClient();
  figures.reportsPerPeriod = static_cast<double>(built) / periods;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int periods = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--periods") == 0) periods = std::max(1, std::atoi(argv[i + 1]));
  }
  platform::log::setThreshold(platform::log::Level::Error);
  Figures figures;
  // The client's state belongs to the main queue: the whole measurement runs there.
  platform::DispatchQueue::main()->sync([&] { figures = measure(periods); });
  const double share = figures.qualityMs / (kTickSeconds * 1000.0) * 100.0;
  std::printf("16-party room, %d tick periods of 5 s (main-thread CPU time per period)\n", periods);
  std::printf("  quality monitoring:             %8.3f ms  = %.4f %% of one core (target < 1 %%)\n",
              figures.qualityMs, share);
  std::printf("  reports built per period:       %8.1f\n", figures.reportsPerPeriod);
  std::printf("  baseline, statistics parse:     %8.3f ms\n", figures.baselineMs);
  std::printf("  ratio quality / baseline:       %8.2fx\n",
              figures.baselineMs > 0 ? figures.qualityMs / figures.baselineMs : 0.0);
  std::printf("  %s\n", share < 1.0 ? "target met" : "target missed");
  return 0;
}
