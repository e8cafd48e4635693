// Rooms of 2, 8 and 16 participants through the server endpoints, timed for a fixed stretch
// of call each: process CPU per participant per second, streams each participant receives,
// CPU per received stream, and the send-to-render delay of the video. The goal it checks is
// that the CPU a participant costs grows no faster than the number of streams it receives.
//
// The room: every participant has its own engine (factory, with its own signaling and worker
// threads, as on separate devices) and one connection that publishes a synthetic audio track
// (50 packets/s) and a video track (15 frames/s) and receives every other participant's two
// streams. Each connection ends at its own ServerEndpoint; the server endpoints share one
// engine, as in one server process, and forward every publisher's streams to every other
// participant's endpoint under the SSRCs that endpoint announced in its answer.
//
// The connections meet over UDP on 127.0.0.1 (ICE, DTLS, SRTP: the transport of separate
// devices), or with --network=simulated on the in-process simulated network. CPU is the whole
// process (clients, server endpoints and the network) from CLOCK_PROCESS_CPUTIME_ID over the
// measured stretch only, divided by the participants. The figure to compare across room sizes
// is the CPU per received stream: the 16-party one should stay within 1.5 times the 2-party one.
//
// Delay: each synthetic video frame carries its capture wall-clock time through the engine
// (the sender writes it into the frame, the receiver hands it to renderers as
// RTCVideoFrame::captureTimeMs); a renderer subtracts it from the wall clock when the frame
// reaches it. That is the same quantity as the engine's "googEndToEndTime" statistic, but for
// every frame rather than the last one. Both clocks are in whole milliseconds, so each sample
// is within 1 ms of the true delay. Audio has no render step in this engine; the delay is that
// of the video frames.
//
// Heap: a two-party call runs for some minutes without anyone asking for statistics (the room
// server never asks its endpoints for them). The heap in use (mallinfo2: small and mapped
// blocks) is read once the call has settled and again at its end; its growth per minute per
// party is printed beside the baseline of the media bytes each party received per minute, with
// their ratio: the share of what flowed that the process keeps. A call that keeps a record per
// packet shows a ratio of some percent; one that keeps nothing per packet shows about zero.
//
// Usage: bench_engine [--seconds=N] [--heap-minutes=M] [--network=udp|simulated]
//   N: seconds of measured call per room size (default 5); M: minutes of the heap call
//   (default 3; 0 leaves it out).

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "platform/webrtc/packet_network.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/sdp.h"
#include "platform/webrtc/server_endpoint.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The bandwidth estimate otherwise climbs during a call, so a room that took longer to set up
// would be measured at a higher bitrate; every sender is held at this one.
constexpr int kVideoBps = 500000;
constexpr int kVideoFps = 15;

std::atomic<bool> gMeasuring{false};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::exit(1);
}

double processCpuSeconds() { return bench::processCpuMillis() / 1e3; }

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many remote video streams of a room have shown their first frame. Waited on rather than
// polled: a room of 16 has 240 streams, and a waiter that looked at each of them at every wake-up
// of the engine's threads would take a core from the room it waits for.
class FirstFrames {
 public:
  void arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Counts the frames of one remote video stream and, while measuring, keeps their delays.
class DelayRenderer : public RTCVideoRenderer {
 public:
  explicit DelayRenderer(std::shared_ptr<FirstFrames> firstFrames)
      : firstFrames_(std::move(firstFrames)) {}
  void setSize(int, int) override {}
  void renderFrame(const RTCVideoFrame& frame) override {
    if (frames_++ == 0) firstFrames_->arrived();
    if (!gMeasuring.load() || frame.captureTimeMs <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    delaysMs_.push_back(wallMs() - frame.captureTimeMs);
    measuredFrames_++;
  }
  int frames() const { return frames_.load(); }
  std::vector<int64_t> takeDelays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(delaysMs_);
  }
  uint64_t measuredFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return measuredFrames_;
  }

 private:
  const std::shared_ptr<FirstFrames> firstFrames_;
  std::atomic<int> frames_{0};
  std::mutex mutex_;
  std::vector<int64_t> delaysMs_;
  uint64_t measuredFrames_ = 0;
};

std::shared_ptr<RTCSessionDescription> createDescription(RTCPeerConnection& pc, bool offer) {
  std::promise<std::shared_ptr<RTCSessionDescription>> promise;
  auto result = promise.get_future();
  auto done = [&promise](std::shared_ptr<RTCSessionDescription> d, std::optional<RTCError> e) {
    promise.set_value(e ? nullptr : std::move(d));
  };
  if (offer)
    pc.offerForConstraints(RTCMediaConstraints(), done);
  else
    pc.answerForConstraints(RTCMediaConstraints(), done);
  auto d = result.get();
  if (!d) fail(offer ? "no offer" : "no answer");
  return d;
}

void setDescription(RTCPeerConnection& pc, std::shared_ptr<RTCSessionDescription> d, bool local) {
  std::promise<std::optional<RTCError>> promise;
  auto result = promise.get_future();
  auto done = [&promise](std::optional<RTCError> e) { promise.set_value(std::move(e)); };
  if (local)
    pc.setLocalDescription(std::move(d), done);
  else
    pc.setRemoteDescription(std::move(d), done);
  if (auto e = result.get()) fail("description refused: " + e->message);
}

std::vector<RTCLegacyStatsReport> stats(RTCPeerConnection& pc) {
  std::promise<std::vector<RTCLegacyStatsReport>> promise;
  auto result = promise.get_future();
  pc.statsForTrack(nullptr, RTCStatsOutputLevel::Debug,
                   [&promise](std::vector<RTCLegacyStatsReport> r) { promise.set_value(r); });
  return result.get();
}

// Received RTP packets per receiving stream of a connection, by report id.
std::map<std::string, int64_t> receivedPackets(RTCPeerConnection& pc) {
  std::map<std::string, int64_t> out;
  for (const auto& r : stats(pc)) {
    const std::string& id = r.reportId();
    if (id.size() < 5 || id.compare(id.size() - 5, 5, "_recv") != 0) continue;
    auto it = r.values().find("packetsReceived");
    if (it != r.values().end()) out[id] = std::atoll(it->second.c_str());
  }
  return out;
}

// The SSRC under which participant `to`'s endpoint forwards `from`'s audio (kind 0) or video.
uint32_t announcedSsrc(int to, int from, int kind) {
  return 0x40000000u + uint32_t(to) * 0x10000u + uint32_t(from) * 2u + uint32_t(kind);
}

struct Participant {
  std::unique_ptr<RTCPeerConnectionFactory> factory;
  std::shared_ptr<RTCPeerConnectionDelegate> delegate;  // ignores every callback
  std::shared_ptr<RTCPeerConnection> client;
  std::shared_ptr<platform::ServerEndpoint> endpoint;
  uint32_t audioSsrc = 0, videoSsrc = 0;
  std::vector<std::shared_ptr<DelayRenderer>> renderers;  // one per other participant
};

struct Result {
  int participants = 0;
  double streamsReceived = 0;  // per participant, streams that delivered packets while measured
  double cpuMsPerSecond = 0;   // per participant
  double framesPerSecond = 0;  // rendered per participant
  int64_t p50 = 0, p99 = 0;
};

// Negotiates participant `i`'s connection: the client offers its two sending sections and a
// receive-only audio and video section per other participant; the server endpoint answers,
// sending on those sections under the SSRCs it announces for the forwarded streams.
void connect(std::vector<Participant>& room, int i, RTCPeerConnectionFactory& serverFactory,
             const std::shared_ptr<FirstFrames>& firstFrames) {
  Participant& p = room[size_t(i)];
  int n = int(room.size());
  p.factory = std::make_unique<RTCPeerConnectionFactory>();
  p.delegate = std::make_shared<RTCPeerConnectionDelegate>();
  p.client = p.factory->peerConnectionWithConfiguration(RTCConfiguration(), {}, p.delegate);
  if (!p.client) fail("no client connection");
  auto audio = p.factory->audioTrackWithSource(p.factory->audioSourceWithConstraints({}),
                                               "a" + std::to_string(i));
  auto videoSource = p.factory->videoSource();
  videoSource->adaptOutputFormatToWidth(640, 360, kVideoFps);
  auto video = p.factory->videoTrackWithSource(videoSource, "v" + std::to_string(i));
  p.client->addTrack(audio, {"p" + std::to_string(i)});
  p.client->addTrack(video, {"p" + std::to_string(i)});
  for (int j = 0; j < n; ++j) {
    if (j == i) continue;
    p.client->addTransceiverOfType(RTCRtpMediaType::Audio,
                                   {RTCRtpTransceiverDirection::RecvOnly, {}});
    p.client->addTransceiverOfType(RTCRtpMediaType::Video,
                                   {RTCRtpTransceiverDirection::RecvOnly, {}});
  }
  if (!p.client->setBweMinBitrateBps(kVideoBps, kVideoBps, kVideoBps))
    fail("bitrate limits refused");

  auto offer = createDescription(*p.client, true);
  setDescription(*p.client, offer, true);
  auto offerSdp = platform::rtc::parseSdp(offer->sdp(), nullptr);
  if (!offerSdp || offerSdp->media.size() != size_t(2 * n)) fail("unexpected offer");
  auto ssrcOf = [&](size_t section) {
    auto s = offerSdp->media[section].primarySsrcs();
    if (s.empty()) fail("sending section without SSRC");
    return s[0];
  };
  p.audioSsrc = ssrcOf(0);
  p.videoSsrc = ssrcOf(1);

  p.endpoint = platform::ServerEndpoint::create(serverFactory, RTCConfiguration(), {}, p.delegate);
  if (!p.endpoint) fail("no server endpoint");
  setDescription(*p.endpoint->connection(), offer, false);
  auto answer = createDescription(*p.endpoint->connection(), false);
  auto answerSdp = platform::rtc::parseSdp(answer->sdp(), nullptr);
  if (!answerSdp || answerSdp->media.size() != offerSdp->media.size()) fail("unexpected answer");
  size_t section = 2;
  for (int j = 0; j < n; ++j) {
    if (j == i) continue;
    for (int kind = 0; kind < 2; ++kind, ++section) {
      auto& m = answerSdp->media[section];
      std::string stream = "p" + std::to_string(j);
      std::string track = (kind ? "v" : "a") + std::to_string(j);
      m.direction = "sendonly";
      m.msid = stream + " " + track;
      m.ssrcs = {{announcedSsrc(i, j, kind),
                  {{"cname", "server"},
                   {"msid", stream + " " + track},
                   {"mslabel", stream},
                   {"label", track}}}};
      m.ssrcGroups.clear();
    }
  }
  auto munged = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer,
                                                        platform::rtc::writeSdp(*answerSdp));
  setDescription(*p.endpoint->connection(), munged, true);
  setDescription(*p.client, munged, false);

  // Renderers on the remote video tracks, in the order of the other participants.
  std::map<std::string, std::shared_ptr<RTCVideoTrack>> byMid;
  for (const auto& t : p.client->transceivers())
    if (t->mediaType() == RTCRtpMediaType::Video)
      byMid[t->mid()] = std::dynamic_pointer_cast<RTCVideoTrack>(t->receiver()->track());
  for (size_t s = 3; s < offerSdp->media.size(); s += 2) {
    auto it = byMid.find(offerSdp->media[s].mid);
    if (it == byMid.end() || !it->second) fail("no remote video track");
    auto renderer = std::make_shared<DelayRenderer>(firstFrames);
    it->second->addRenderer(renderer);
    p.renderers.push_back(renderer);
  }
}

struct Room {
  std::unique_ptr<RTCPeerConnectionFactory> serverFactory;
  std::vector<Participant> participants;
};

// A room of `n` whose every participant renders every other one's video.
Room openRoom(int n) {
  Room r;
  r.serverFactory = std::make_unique<RTCPeerConnectionFactory>();
  r.participants.resize(static_cast<size_t>(n));
  auto& room = r.participants;
  auto firstFrames = std::make_shared<FirstFrames>();
  for (int i = 0; i < n; ++i) connect(room, i, *r.serverFactory, firstFrames);
  for (int from = 0; from < n; ++from)
    for (int to = 0; to < n; ++to) {
      if (from == to) continue;
      auto& src = room[size_t(from)].endpoint;
      src->forwardMedia(room[size_t(from)].audioSsrc, room[size_t(to)].endpoint,
                        announcedSsrc(to, from, 0));
      src->forwardMedia(room[size_t(from)].videoSsrc, room[size_t(to)].endpoint,
                        announcedSsrc(to, from, 1));
    }

  // Every participant sees every other one's video before the clock starts.
  bool all = firstFrames->waitFor(n * (n - 1), std::chrono::seconds(30));
  if (!all) fail("room of " + std::to_string(n) + ": not every video arrived");
  return r;
}

void closeRoom(Room& r) {
  for (auto& p : r.participants) {
    p.client->close();
    p.endpoint->close();
  }
  r.participants.clear();
  r.serverFactory.reset();
}

Result runRoom(int n, int seconds) {
  Result result;
  result.participants = n;
  Room open = openRoom(n);
  auto& room = open.participants;
  // The key frames requested at joining are behind after a second.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<std::map<std::string, int64_t>> before;
  for (auto& p : room) before.push_back(receivedPackets(*p.client));
  gMeasuring = true;
  double cpu0 = processCpuSeconds();
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu1 = processCpuSeconds();
  double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  gMeasuring = false;

  std::vector<int64_t> delays;
  uint64_t frames = 0;
  int streams = 0;
  for (size_t i = 0; i < room.size(); ++i) {
    for (auto& r : room[i].renderers) {
      frames += r->measuredFrames();
      auto d = r->takeDelays();
      delays.insert(delays.end(), d.begin(), d.end());
    }
    for (const auto& [id, packets] : receivedPackets(*room[i].client)) {
      auto it = before[i].find(id);
      if (packets > (it == before[i].end() ? 0 : it->second)) ++streams;
    }
  }
  closeRoom(open);

  result.streamsReceived = double(streams) / n;
  result.cpuMsPerSecond = (cpu1 - cpu0) * 1000.0 / n / wall;
  result.framesPerSecond = double(frames) / n / wall;
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    result.p50 = delays[delays.size() / 2];
    result.p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  }
  return result;
}

size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Media bytes received by the participant's client connection so far.
int64_t receivedBytes(RTCPeerConnection& pc) {
  int64_t sum = 0;
  for (const auto& r : stats(pc)) {
    const std::string& id = r.reportId();
    if (id.size() < 5 || id.compare(id.size() - 5, 5, "_recv") != 0) continue;
    auto it = r.values().find("bytesReceived");
    if (it != r.values().end()) sum += std::atoll(it->second.c_str());
  }
  return sum;
}

void runHeap(int minutes) {
  const int parties = 2;
  Room r = openRoom(parties);
  // The first seconds allocate what a call holds for good (windows filling, buffers growing).
  std::this_thread::sleep_for(std::chrono::seconds(20));
  int64_t bytes0 = 0;
  for (auto& p : r.participants) bytes0 += receivedBytes(*p.client);
  size_t heap0 = heapInUse();
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::minutes(minutes));
  size_t heap1 = heapInUse();
  double elapsedMinutes = std::chrono::duration<double>(SteadyClock::now() - t0).count() / 60;
  int64_t bytes1 = 0;
  for (auto& p : r.participants) bytes1 += receivedBytes(*p.client);
  closeRoom(r);

  double growthKb = (double(heap1) - double(heap0)) / 1024 / elapsedMinutes / parties;
  double carriedKb = double(bytes1 - bytes0) / 1024 / elapsedMinutes / parties;
  std::printf(
      "\nheap, two-party call of %.1f min, no statistics read: %.0f KB in use after the first "
      "20 s\n",
      elapsedMinutes, double(heap0) / 1024);
  std::printf("%24s %26s %8s\n", "heap KB/min per party", "baseline: media KB/min/p", "ratio");
  std::printf("%24.1f %26.1f %8.4f\n", growthKb, carriedKb,
              carriedKb > 0 ? growthKb / carriedKb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, heapMinutes = 3;
  platform::rtc::PacketNetworkSettings network;
  network.network = platform::rtc::PacketNetwork::Udp;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--network=udp") == 0) {
      network.network = platform::rtc::PacketNetwork::Udp;
    } else if (std::strcmp(argv[a], "--network=simulated") == 0) {
      network.network = platform::rtc::PacketNetwork::Simulated;
    } else if (std::strncmp(argv[a], "--seconds=", 10) == 0) {
      seconds = std::atoi(argv[a] + 10);
    } else if (std::strncmp(argv[a], "--heap-minutes=", 15) == 0) {
      heapMinutes = std::atoi(argv[a] + 15);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--heap-minutes=M] [--network=udp|simulated]\n",
                   argv[0]);
      return 2;
    }
  }
  if (seconds <= 0) fail("--seconds must be positive");
  if (heapMinutes < 0) fail("--heap-minutes must not be negative");
  // Every factory made from here on, clients' and server's, takes it.
  platform::rtc::setPacketNetworkSettings(network);

  std::printf(
      "room of N participants on the %s network, %d s of call each; audio 50 packets/s and "
      "video %d frames/s at %d kbit/s per participant\n\n",
      network.network == platform::rtc::PacketNetwork::Udp ? "UDP (127.0.0.1)" : "simulated",
      seconds, kVideoFps, kVideoBps / 1000);
  std::printf("%4s %10s %14s %16s %12s %9s %9s\n", "N", "streams/p", "CPU ms/s per p",
              "CPU ms/s per str", "frames/s/p", "p50 ms", "p99 ms");
  std::vector<Result> results;
  for (int n : {2, 8, 16}) {
    Result r = runRoom(n, seconds);
    std::printf("%4d %10.1f %14.2f %16.3f %12.1f %9lld %9lld\n", r.participants, r.streamsReceived,
                r.cpuMsPerSecond,
                r.streamsReceived > 0 ? r.cpuMsPerSecond / r.streamsReceived : 0.0,
                r.framesPerSecond, static_cast<long long>(r.p50), static_cast<long long>(r.p99));
    std::fflush(stdout);
    results.push_back(r);
  }
  const Result& small = results.front();
  const Result& large = results.back();
  if (small.cpuMsPerSecond <= 0 || small.streamsReceived <= 0) fail("nothing measured");
  double cpuRatio = large.cpuMsPerSecond / small.cpuMsPerSecond;
  double streamRatio = large.streamsReceived / small.streamsReceived;
  std::printf("\nCPU per participant %d/%d: %.2f   streams received %d/%d: %.2f   %s\n",
              large.participants, small.participants, cpuRatio, large.participants,
              small.participants, streamRatio, cpuRatio <= streamRatio ? "ok" : "over");
  if (large.streamsReceived <= 0) fail("no stream received in the largest room");
  double perStreamRatio = (large.cpuMsPerSecond / large.streamsReceived) /
                          (small.cpuMsPerSecond / small.streamsReceived);
  std::printf("CPU per received stream %d/%d: %.2f (goal: at most 1.5)   %s\n", large.participants,
              small.participants, perStreamRatio, perStreamRatio <= 1.5 ? "ok" : "over");
  std::fflush(stdout);
  if (heapMinutes > 0) runHeap(heapMinutes);
  return 0;
}
