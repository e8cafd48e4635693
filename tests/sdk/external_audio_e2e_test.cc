// Two applications in one room, each with its own external microphone and speaker driven by
// the test: each hears the other's tone through the engine, and the level indication follows
// that audio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "tests/sdk/facade_fixture.h"
#include "tools/roomserver/room_server.h"

namespace {

using facade_test::RecordingDelegate;

constexpr int kRate = 48000;
// One block is 10 ms of mono sound, 48000 / 100 = 480 frames, and so matches the period of
// HardwareClock. Changing one without the other would make the devices run faster or slower than
// real time.
constexpr uint32_t kBlockFrames = 480;

// Runs `block` every 10 ms of real time on its own thread, as sound hardware would, until
// stopped.
class HardwareClock {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined here
  // even if nobody stopped the device.
  ~HardwareClock() { stop(); }
  void start(std::function<void()> block) {
    // A second start first joins the earlier thread, since assigning to a joinable std::thread
    // also ends the process.
    stop();
    // Set before the thread exists, or the loop could read false and leave without running a
    // single block.
    running_ = true;
    thread_ = std::thread([this, block = std::move(block)] {
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        block();
        // The deadline advances from the previous deadline and not from the current time, so the
        // time spent in the block does not add up as drift. After a late block the next sleeps
        // return at once until the clock has caught up.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    // Once this returns no further block runs. It may wait for the block in progress and the rest
    // of its 10 ms sleep, and it must not be called from inside the block, because a thread cannot
    // join itself.
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// A microphone that hears a tone.
class ToneMicrophone : public QueloRtcRoomApiAudioExternalRecordDevice {
 public:
  ToneMicrophone(std::shared_ptr<RTCExternalAudioRecordClientDelegate> client, double hz,
                 double amplitude)
      : client_(std::move(client)), hz_(hz), amplitude_(amplitude) {}
  std::optional<bool> initializeExternalRecordFormat(
      const AudioStreamBasicDescription* f) override {
    // Mono at 48 kHz is the only format accepted, because onRenderData writes one 16-bit sample
    // per frame and computes the sine for kRate.
    return f->sampleRate == kRate && f->channelsPerFrame == 1;
  }
  std::optional<bool> uninitializeExternalRecord() override { return true; }
  std::optional<bool> startExternalRecord() override {
    clock_.start([this] {
      uint32_t flags = 0;
      AudioTimeStamp time{double(kBlockFrames), 0};
      // The tick only announces 480 frames and passes no buffer list. The samples themselves are
      // written in onRenderData, into the buffer its caller supplies.
      client_->onRecordData(&flags, &time, 1, kBlockFrames, nullptr);
    });
    return true;
  }
  std::optional<bool> stopExternalRecord() override {
    clock_.stop();
    return true;
  }
  std::optional<OSStatus> onRenderData(uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t frames,
                                       AudioBufferList* list) override {
    auto* out = static_cast<int16_t*>(list->buffers[0].data);
    // n_ goes on counting from call to call, so the sine continues in phase whatever the number of
    // frames asked for. A jump between blocks would spread power away from hz and lower the share
    // that shareOf measures.
    for (uint32_t i = 0; i < frames; ++i, ++n_) {
      out[i] = int16_t(amplitude_ * std::sin(2 * M_PI * hz_ * double(n_) / kRate));
    }
    return 0;
  }

 private:
  std::shared_ptr<RTCExternalAudioRecordClientDelegate> client_;
  const double hz_, amplitude_;
  uint64_t n_ = 0;
  // Declared last so that it is destroyed first: its destructor joins the thread while the client
  // that the block uses still exists.
  HardwareClock clock_;
};

// A speaker that keeps what it plays.
class RecordingSpeaker : public QueloRtcRoomApiAudioExternalPlayerDevice {
 public:
  explicit RecordingSpeaker(std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client)
      : client_(std::move(client)) {}
  std::optional<bool> initializeExternalPlayerFormat(const AudioStreamBasicDescription*) override {
    return true;
  }
  std::optional<bool> uninitializeExternalPlayer() override { return true; }
  std::optional<bool> startExternalPlayer() override {
    clock_.start([this] {
      // The block starts as zeros, so if the client writes nothing, silence is recorded and time
      // still advances by 480 samples.
      std::vector<int16_t> block(kBlockFrames);
      AudioBufferList list;
      // One channel of 16-bit samples, so the size is 480 * 2 = 960 bytes.
      list.buffers[0] = {1, kBlockFrames * 2, block.data()};
      uint32_t flags = 0;
      AudioTimeStamp time{double(kBlockFrames), 0};
      client_->onGetPlayoutData(&flags, &time, 0, kBlockFrames, &list);
      // The lock covers the append alone. The call into the client runs without it, so a test
      // reading last() does not wait for the engine.
      std::lock_guard lock(mutex_);
      played_.insert(played_.end(), block.begin(), block.end());
    });
    return true;
  }
  std::optional<bool> stopExternalPlayer() override {
    clock_.stop();
    return true;
  }
  std::vector<int16_t> last(size_t samples) {
    std::lock_guard lock(mutex_);
    // Before enough has been played the result is shorter than asked, and callers have to check
    // its size.
    const size_t n = std::min(samples, played_.size());
    return std::vector<int16_t>(played_.end() - std::ptrdiff_t(n), played_.end());
  }

 private:
  std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client_;
  std::mutex mutex_;
  std::vector<int16_t> played_;
  // Last for the same reason as in the microphone: the thread must be joined before the samples,
  // the mutex and the client go away.
  HardwareClock clock_;
};

// The power of `hz` in the block (Goertzel), relative to the block's own power.
double shareOf(const std::vector<int16_t>& pcm, double hz) {
  // A pure tone gives about 1. With amplitude A over N samples the power at hz is (N*A/2)^2 and
  // the energy is N*A*A/2, so 2 * power / (N * energy) comes to 1. Two equally loud tones would
  // give about 0.5 each.
  const double w = 2 * M_PI * hz / kRate;
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : pcm) {
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // Silence and an empty block have no energy and count as a share of 0, which also avoids
  // dividing by zero.
  return energy > 0 ? 2 * power / (double(pcm.size()) * energy) : 0;
}

// One process has one audio session, so the devices of both applications come from one
// delegate: each new pair goes to whichever application the test is bringing in.
class DeviceShop : public QueloRtcRoomApiAudioExternalDeviceDelegate {
 public:
  // The test fills in hz and amplitude before the pair is served, and the create calls fill in the
  // two devices.
  struct Pair {
    double hz = 0, amplitude = 0;
    std::shared_ptr<ToneMicrophone> microphone;
    std::shared_ptr<RecordingSpeaker> speaker;
  };
  // The pair is kept by address, so it has to stay in place as long as devices may be requested.
  // It must be set before the first request, because the create calls use pair_ without checking
  // it.
  void serve(Pair* pair) {
    std::lock_guard lock(mutex_);
    pair_ = pair;
  }
  std::shared_ptr<QueloRtcRoomApiAudioExternalRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override {
    std::lock_guard lock(mutex_);
    pair_->microphone = std::make_shared<ToneMicrophone>(client, pair_->hz, pair_->amplitude);
    return pair_->microphone;
  }
  std::shared_ptr<QueloRtcRoomApiAudioExternalPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) override {
    std::lock_guard lock(mutex_);
    pair_->speaker = std::make_shared<RecordingSpeaker>(client);
    return pair_->speaker;
  }
  bool ready(Pair& pair) {
    std::lock_guard lock(mutex_);
    return pair.microphone && pair.speaker;
  }

 private:
  std::mutex mutex_;
  Pair* pair_ = nullptr;
};

// Keeps the latest level of each user.
class LevelDelegate : public RecordingDelegate {
 public:
  void onAudioVolumeIndication(
      const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) override {
    std::lock_guard lock(mutex_);
    for (const auto& l : levels) {
      // Entries without a user are skipped, and a newer level replaces the older one for the same
      // user.
      if (l && l->userID) levels_[*l->userID] = l->volumeLevel;
    }
  }
  int64_t level(int64_t user) {
    std::lock_guard lock(mutex_);
    auto it = levels_.find(user);
    // A user not yet reported gives -1, which lies below every range the test accepts, so a
    // missing report cannot pass as a level.
    return it == levels_.end() ? -1 : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<int64_t, int64_t> levels_;
};

struct Application {
  int64_t userId = 0;
  std::shared_ptr<LevelDelegate> delegate = std::make_shared<LevelDelegate>();
  std::shared_ptr<QueloRtcRoomApi> facade;
  DeviceShop::Pair devices;
};

class ExternalAudioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    roomserver::RoomServerOptions options;
    options.media = roomserver::MediaMode::Engine;
    auto port = server.start(options);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // Both applications leave while the server is still running, then the queued work they left
  // behind is run, and only then does the server stop. A facade is null if its join never took
  // place.
  void TearDown() override {
    for (Application* app : {&alice, &bob}) {
      if (app->facade) app->facade->logoutRtcRoom();
    }
    pump.pumpPending();
    server.stop();
    // The audio session belongs to the process and not to this fixture, so the delegate would
    // otherwise remain set for later tests.
    RTCAudioSession::sharedInstance().setExternalAudioDelegate({});
  }

  void join(Application& app, int64_t userId, double hz, double amplitude) {
    app.userId = userId;
    app.devices.hz = hz;
    app.devices.amplitude = amplitude;
    app.facade =
        QueloRtcRoomApi::initSDKWithAppID("app", roomserver::kDevelopmentToken, app.delegate);
    auto settings = std::make_shared<RtcParameterSettings>();
    settings->hasAudio = settings->hasRemoteAudio = true;
    settings->hasVideo = settings->hasRemoteVideo = false;
    settings->isAutoPublish = settings->isAutoSubscribe = true;
    settings->isMultiPlayerModel = true;
    settings->enableMultiStream = true;
    settings->isEnableExternalAudioDevice = true;
    // The settings object is filled once and then passed with each type number in turn, all before
    // the log-in.
    for (int64_t type :
         {0, 1, 2, 11, 19, 25, 26, 27, int(RtcParameterTypeIsEnableExternalAudioDevice)})
      app.facade->setParamSettings(settings, type);
    app.facade->setAudioExternalDeviceDelegate(shop);
    // The pair has to be on offer before the log-in, since the requests for devices follow from
    // it.
    shop->serve(&app.devices);
    QueloRtcRoomApi::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    ASSERT_TRUE(app.facade->loginRtcRoomWithRoomName("room-audio", userId, "user"));
    // Waiting here keeps the pairs apart: the next join changes the served pair, and a device
    // requested late by this application would then land in the other one's pair.
    ASSERT_TRUE(pump.pumpUntil([&] { return shop->ready(app.devices); }, std::chrono::seconds(15)))
        << ::testing::PrintToString(app.delegate->calls());
    ASSERT_TRUE(
        pump.runAsTask([&] { app.facade->rtcClient()->enableAudioVolumeIndication(true, 200); }));
  }
  // Lets the deferred starts and the level timers run while real audio flows.
  bool until(const std::function<bool()>& condition) {
    // There are at most 300 rounds. Each advances the pump by 100 ms, 30 s in total, and then
    // polls the condition for up to 100 ms more, returning as soon as it holds.
    for (int i = 0; i < 300; ++i) {
      pump.advance(std::chrono::milliseconds(100), std::chrono::milliseconds(100));
      if (pump.pumpUntil(condition, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }
  bool hears(Application& listener, const Application& speaker, const Application& other) {
    if (!listener.devices.speaker) return false;
    // Only the newest half second, 24000 samples, is judged, so silence from before the connection
    // drops out of the measurement as playing goes on.
    const auto pcm = listener.devices.speaker->last(kRate / 2);
    if (pcm.size() < size_t(kRate / 2)) return false;
    // The other's tone must dominate, with some room for noise and coding loss, and the listener's
    // own tone must be nearly absent, which rules out hearing oneself.
    return shareOf(pcm, speaker.devices.hz) > 0.8 && shareOf(pcm, other.devices.hz) < 0.05;
  }

  platform::MainQueuePump pump;
  roomserver::RoomServer server;
  uint16_t port_ = 0;
  std::shared_ptr<DeviceShop> shop = std::make_shared<DeviceShop>();
  Application alice, bob;
};

TEST_F(ExternalAudioEndToEnd, EachHearsTheOthersToneAndItsLevel) {
  // The tones differ in pitch and loudness, so both the spectrum and the level tell who is
  // speaking. Half a second holds 350 cycles of 700 Hz and 550 of 1100 Hz, whole numbers, so
  // neither tone leaks into the other's measurement.
  join(alice, 2001, 700, 4000);
  join(bob, 2002, 1100, 12000);
  EXPECT_TRUE(until([&] { return hears(alice, bob, alice) && hears(bob, alice, bob); }))
      << "alice hears 1100 Hz: " << shareOf(alice.devices.speaker->last(kRate / 2), 1100)
      << ", bob hears 700 Hz: " << shareOf(bob.devices.speaker->last(kRate / 2), 700);
  // The levels are those of the tones that were recorded and played (peaks of 4000 and 12000).
  auto near = [](int64_t level, double peak) { return level > 0.7 * peak && level < 1.3 * peak; };
  // The accepted ranges are 8400 to 15600 for bob and 2800 to 5200 for alice. They do not overlap,
  // so levels assigned to the wrong user fail.
  EXPECT_TRUE(until([&] {
    return near(alice.delegate->level(bob.userId), 12000) &&
           near(bob.delegate->level(alice.userId), 4000);
  })) << "alice sees bob at "
      << alice.delegate->level(bob.userId) << ", bob sees alice at "
      << bob.delegate->level(alice.userId);
}

}  // namespace
