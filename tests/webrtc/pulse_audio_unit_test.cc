// The audio device on a PulseAudio server of the test's own with a null sink: what the device
// plays into the sink comes back through the sink's monitor as what it records. Skipped where
// no PulseAudio daemon can be started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "webrtc/sdk/audio/audio_device_module_ios.h"
#include "webrtc/sdk/audio/pulse_audio_unit_backend.h"

namespace {

// A user-mode PulseAudio daemon with one null sink, in a runtime directory of its own.
class PulseDaemon {
 public:
  PulseDaemon() {
    char dir[] = "/tmp/rtc-pulse-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    socket_ = dir_ + "/native";
    int err[2];
    if (pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      close(err[0]);
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
      setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
      const std::string protocol = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--use-pid-file=no", "--log-target=stderr", "--log-level=info", "-L",
             "module-null-sink sink_name=rtc_null", "-L", protocol.c_str(), nullptr);
      _exit(127);
    }
    close(err[1]);
    ready_ = pid_ > 0 && waitForStartup(err[0]);
    close(err[0]);
  }
  ~PulseDaemon() {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The daemon stalls with its connections open, and goes on.
  void pause() { signal(SIGSTOP); }
  void resume() { signal(SIGCONT); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + socket_; }
  const std::string& log() const { return log_; }

 private:
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }
  // Reads the daemon's log until it says it is up, it ends, or 20 s pass.
  bool waitForStartup(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      char buffer[512];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      log_.append(buffer, size_t(n));
      if (log_.find("startup complete") != std::string::npos) return true;
    }
  }

  std::string dir_, socket_, log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Counts events that come on the unit's or the session's threads, for a test to wait on.
struct EventCounter {
  void hit() {
    ++count;
    platform::notifyProgress();
  }
  bool waitFor(int atLeast) {
    return platform::test::waitUntil([&] { return count.load() >= atLeast; });
  }
  std::atomic<int> count{0};
};

constexpr int kRate = 48000;
constexpr double kToneHz = 1000;

// Plays a tone and keeps what is recorded.
class ToneLoop : public platform::rtc::AudioTransport {
 public:
  void RecordedDataIsAvailable(const int16_t* audio, size_t samplesPerChannel, size_t channels,
                               int) override {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < samplesPerChannel; ++i) recorded_.push_back(audio[i * channels]);
  }
  void NeedMorePlayData(size_t samplesPerChannel, size_t channels, int, int16_t* audio) override {
    for (size_t i = 0; i < samplesPerChannel; ++i, ++n_) {
      const auto s = int16_t(8000 * std::sin(2 * std::numbers::pi * kToneHz * double(n_) / kRate));
      for (size_t c = 0; c < channels; ++c) audio[i * channels + c] = s;
    }
  }
  std::vector<int16_t> last(size_t samples) {
    std::lock_guard lock(mutex_);
    const size_t n = std::min(samples, recorded_.size());
    return std::vector<int16_t>(recorded_.end() - std::ptrdiff_t(n), recorded_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  uint64_t n_ = 0;
};

double shareOf(const std::vector<int16_t>& pcm, double hz) {
  const double w = 2 * std::numbers::pi * hz / kRate;
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : pcm) {
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += double(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return energy > 0 ? 2 * power / (double(pcm.size()) * energy) : 0;
}

TEST(AudioUnitPulse, WhatThePlatformUnitPlaysComesBackThroughTheNullSinksMonitor) {
  PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio daemon could be started: " << daemon.log();
  webrtc::AudioUnitBackend::install(
      std::make_shared<webrtc::PulseAudioUnitBackend>(daemon.server()));
  auto saved = RTCAudioSessionConfiguration::webRTCConfiguration();
  auto configuration = saved;
  configuration.sampleRate = kRate;
  configuration.ioBufferDuration = 0.01;
  configuration.inputNumberOfChannels = configuration.outputNumberOfChannels = 1;
  RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);
  {
    auto loop = std::make_shared<ToneLoop>();
    webrtc::AudioDeviceModuleIOS adm;
    adm.RegisterAudioCallback(loop);
    ASSERT_EQ(adm.Init(), 0);
    ASSERT_EQ(adm.InitPlayout(), 0);
    ASSERT_EQ(adm.StartPlayout(), 0);
    ASSERT_EQ(adm.InitRecording(), 0);
    ASSERT_EQ(adm.StartRecording(), 0);
    EXPECT_TRUE(platform::test::waitUntil(
        [&] { return shareOf(loop->last(kRate / 2), kToneHz) > 0.8; }, std::chrono::seconds(20)))
        << "share of the tone in what was recorded: " << shareOf(loop->last(kRate / 2), kToneHz);
    adm.StopRecording();
    adm.StopPlayout();
  }
  webrtc::AudioUnitBackend::install(nullptr);
  RTCAudioSessionConfiguration::setWebRTCConfiguration(saved);
}

TEST(AudioUnitPulse, AServerThatGoesAwayStopsTheUnitAndAsksForAReset) {
  PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio daemon could be started: " << daemon.log();
  struct ResetListener : RTCAudioSessionDelegate {
    void audioSessionDidResetAudioUnit(RTCAudioSession&) override { resets.hit(); }
    EventCounter resets;
  };
  platform::test::LogCapture log;
  auto& session = RTCAudioSession::sharedInstance();
  auto listener = std::make_shared<ResetListener>();
  session.addDelegate(listener);
  webrtc::PulseAudioUnitBackend backend(daemon.server());
  OSStatus status = -1;
  auto unit = backend.NewInstance({}, &status);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->Start(), noErr);
  daemon.stop();
  EXPECT_TRUE(listener->resets.waitFor(1));
  EXPECT_TRUE(log.contains("failed: ")) << log.all();
  EXPECT_EQ(unit->Stop(), noErr);
  session.removeDelegate(listener);
}

// Threads of this process.
size_t threadCount() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator()));
}

// Counts the unit's callbacks as they come.
struct CallbackCounter : EventCounter {
  webrtc::PlatformAudioUnit::Callback callback() {
    return [this](uint32_t*, const AudioTimeStamp*, uint32_t, uint32_t, AudioBufferList*) {
      hit();
      return noErr;
    };
  }
};

// Resumes a paused daemon when the test leaves its scope, however it leaves it.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(PulseDaemon& daemon) : daemon_(daemon) {}
  ~ResumeOnExit() { daemon_.resume(); }
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;

 private:
  PulseDaemon& daemon_;
};

TEST(AudioUnitPulse, AStalledServerHoldsNeitherTheStopNorTheNextStart) {
  PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << "no PulseAudio daemon could be started: " << daemon.log();
  platform::test::LogCapture log;
  webrtc::PulseAudioUnitBackend backend(daemon.server());
  OSStatus status = -1;
  auto unit = backend.NewInstance({}, &status);
  ASSERT_TRUE(unit);
  CallbackCounter input, render;
  unit->SetCallback(webrtc::kAudioOutputUnitProperty_SetInputCallback, 0, webrtc::kInputBus,
                    input.callback());
  unit->SetCallback(webrtc::kAudioUnitProperty_SetRenderCallback, 0, webrtc::kOutputBus,
                    render.callback());
  const size_t threadsBefore = threadCount();
  ASSERT_EQ(unit->Start(), noErr);
  ASSERT_TRUE(input.waitFor(5));
  ASSERT_TRUE(render.waitFor(5));

  // Declared after the futures, so destroyed before them: a failed wait resumes the daemon first,
  // and the hung call that a future's destructor waits for can then return.
  std::future<OSStatus> stop, start;
  ResumeOnExit resume(daemon);
  daemon.pause();
  // Each call must come back on its own; a hung one fails the wait instead of the whole run.
  stop = std::async(std::launch::async, [&] { return unit->Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stop.get(), noErr);
  EXPECT_TRUE(log.contains("did not confirm the end of the streams")) << log.all();
  EXPECT_EQ(threadCount(), threadsBefore);  // neither the unit's thread nor its main loop

  start = std::async(std::launch::async, [&] { return unit->Start(); });
  ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(start.get(), noErr);
  EXPECT_TRUE(log.contains("did not answer the connection")) << log.all();
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
