// The media recorder at 720p30: ten seconds of camera frames and 20 ms audio chunks recorded to
// an MPEG-4 file, against the bare H.264 encode of the same frames with the same settings,
// timed in turn in the same run. Prints the recorder's real-time factor (media seconds written
// per second), its CPU time per video frame beside the encoder's, and the time a frame costs the
// thread that delivers it (the camera's), which only queues it.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "platform/dispatch/progress.h"
#include "sdk/capture/video_buffer.h"
#include "sdk/recorder/qrtc_media_recorder.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kSeconds = 10, kRounds = 3;
constexpr int kFrames = kFps * kSeconds;
constexpr int kVideoKbps = 1500, kAudioKbps = 65;

// Both contenders read the same Media, built once before any clock starts, so making the pictures
// and the tone costs neither of them. The 300 pictures stay in memory together, at least 1.38 MB
// each in NV12.
struct Media {
  std::vector<std::shared_ptr<RtcPixelBuffer>> pictures;
  std::vector<RTCAudioData> chunks;  // 20 ms each
};

Media makeMedia() {
  Media media;
  for (int i = 0; i < kFrames; ++i) {
    auto picture = capture::makeNV12Buffer(kWidth, kHeight);
    // Only the luma plane is written, row by row at the buffer's own stride, which may exceed the
    // width. The diagonal gradient moves with i, so neighbouring frames differ: x = 10, y = 4 in
    // frame 2 gives 10 + 2 + 6 = 18.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        picture->data[size_t(y) * size_t(picture->strideY) + size_t(x)] =
            uint8_t((x + y / 2 + i * 3) & 0xff);
    media.pictures.push_back(picture);
  }
  // At 48000 samples per second, 960 samples last 20 ms, so a second takes 50 chunks. Each sample
  // is two bytes, low byte first.
  for (int c = 0; c < kSeconds * 50; ++c) {
    auto chunk = std::make_shared<std::vector<uint8_t>>(960 * 2);
    // The phase counts samples from the start of the recording, not of the chunk, so the tone runs
    // on without a jump at chunk borders.
    for (int i = 0; i < 960; ++i) {
      auto value = int16_t(10000 * std::sin(2 * M_PI * 440 * double(c * 960 + i) / 48000));
      (*chunk)[size_t(i) * 2] = uint8_t(value & 0xff);
      (*chunk)[size_t(i) * 2 + 1] = uint8_t((uint16_t(value) >> 8) & 0xff);
    }
    media.chunks.push_back(chunk);
  }
  return media;
}

struct Run {
  double wallMillis = 0;
  double cpuMillis = 0;
  std::vector<double> deliverMicros;  // per video frame, on the delivering thread
  uint64_t dropped = 0;
  bool ok = false;  // the recording started, kept up and finished in time
};

// The flag is atomic because the state change may arrive on another thread than the one waiting in
// recordOnce.
class FinishWatch : public QRTCMediaRecorderDelegate {
 public:
  void qrtcMediaRecorder(QRTCMediaRecorder&, QRTCMediaRecorderState state,
                         QRTCMediaRecorderError) override {
    if (state == QRTCMediaRecorderStateStopped) finished = true;
  }
  std::atomic<bool> finished{false};
};

// The clocks start before the recorder does and stop after it has finished, so opening and
// completing the file count in its figures. An early return leaves ok false, which makes main give
// up.
Run recordOnce(const Media& media, const std::string& path) {
  auto recorder = std::make_shared<QRTCMediaRecorder>();
  auto watch = std::make_shared<FinishWatch>();
  recorder->setMediaRecorderDelegate(watch);
  QRTCMediaRecordParam param;
  param.type = QRTCMediaRecordTypeAudioVideo;
  param.savePath = path;
  // One hour, far beyond the ten seconds fed, so the duration limit does not end the recording.
  param.maxDurationMs = 3600 * 1000;
  param.audioParam = std::make_shared<QRTCAudioRecordParam>();
  param.audioParam->audioBitrate = kAudioKbps;
  param.videoParam = std::make_shared<QRTCVideoRecordParam>();
  param.videoParam->videoWidth = kWidth;
  param.videoParam->videoHeight = kHeight;
  param.videoParam->videoFps = kFps;
  param.videoParam->videoBitrate = kVideoKbps;

  Run run;
  const auto start = bench::Clock::now();
  const double cpuStart = bench::processCpuMillis();
  if (recorder->startRecordWithParam(param) != QRTCMediaRecorderErrorNone) return run;
  RTCVideoBufferNode camera;
  size_t chunk = 0;
  for (int i = 0; i < kFrames; ++i) {
    // A camera faster than the writer would see frames dropped; here the feed keeps up with
    // what the writer takes, so that every frame is encoded and counted.
    if (!platform::waitForProgress([&] { return recorder->isReadyForMoreMediaData(); },
                                   std::chrono::seconds(10)))
      return run;
    int64_t ms = int64_t(i) * 1000 / kFps;
    // Sends the audio that is due by this frame's time, keeping the two tracks interleaved. Frame
    // 1 at 33 ms releases chunk 1 (20 ms); frame 2 at 66 ms releases chunks 2 and 3 (40 and 60
    // ms).
    for (; chunk < media.chunks.size() && int64_t(chunk) * 20 <= ms; ++chunk)
      recorder->onAudioRecord(media.chunks[chunk], 48000, 1, 2, uint64_t(chunk * 20), 1000);
    auto frame = RtcVideoFrame::frameWithPixelBuffer(media.pictures[size_t(i)],
                                                     {ms * 1000, 1'000'000, 1, 0});
    // Only the hand-over is timed; waiting for readiness and feeding audio stay outside. The
    // difference is in milliseconds, hence the factor 1000.
    const auto before = bench::Clock::now();
    recorder->inputVideoFrame(frame, &camera);
    run.deliverMicros.push_back(bench::millisBetween(before, bench::Clock::now()) * 1000);
  }
  run.dropped = recorder->droppedSampleCount();
  recorder->stopRecord();
  // The end of the recording is known from the delegate's stopped state, so both clocks are read
  // only after this wait.
  run.ok =
      platform::waitForProgress([&] { return watch->finished.load(); }, std::chrono::seconds(60));
  run.wallMillis = bench::millisBetween(start, bench::Clock::now());
  run.cpuMillis = bench::processCpuMillis() - cpuStart;
  return run;
}

// The baseline creates its encoder inside the timed span, as recordOnce does its recorder. Its
// sink only adds up packet sizes, so no audio, container or file writing is included.
Run encodeOnce(const Media& media) {
  Run run;
  std::string error;
  const auto start = bench::Clock::now();
  const double cpuStart = bench::processCpuMillis();
  auto encoder = recorder::H264TrackEncoder::create(
      {kWidth, kHeight, int64_t(kVideoKbps) * 1024, kFps}, true, &error);
  if (!encoder) return run;
  size_t bytes = 0;
  recorder::PacketSink sink = [&](AVPacket& packet, std::string*) {
    bytes += size_t(packet.size);
    return true;
  };
  for (int i = 0; i < kFrames; ++i)
    encoder->encode(*media.pictures[size_t(i)], int64_t(i) * 1'000'000 / kFps, sink, &error);
  // Flushing brings out what the encoder still holds, so it must come before the end time is read.
  encoder->flush(sink, &error);
  run.wallMillis = bench::millisBetween(start, bench::Clock::now());
  run.cpuMillis = bench::processCpuMillis() - cpuStart;
  return run;
}

}  // namespace

int main() {
  const Media media = makeMedia();
  const std::string path = (std::filesystem::temp_directory_path() / "bench_recorder.mp4").string();
  std::vector<double> recWall, recCpu, encWall, encCpu, deliver;
  uint64_t dropped = 0;
  // The two contenders alternate, so a slow spell of the machine is less likely to burden just one
  // of them.
  for (int round = 0; round < kRounds; ++round) {
    Run recorded = recordOnce(media, path);
    if (!recorded.ok) {
      std::fprintf(stderr, "the recorder did not start, keep up or finish in time\n");
      return 1;
    }
    Run encoded = encodeOnce(media);
    recWall.push_back(recorded.wallMillis);
    recCpu.push_back(recorded.cpuMillis);
    encWall.push_back(encoded.wallMillis);
    encCpu.push_back(encoded.cpuMillis);
    // Delivery times are pooled over the rounds, 3 x 300 = 900 samples, to give the p99 more to
    // rest on.
    deliver.insert(deliver.end(), recorded.deliverMicros.begin(), recorded.deliverMicros.end());
    dropped += recorded.dropped;
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  // Each median is taken on its own, so wall and CPU figures may come from different rounds.
  const double rw = bench::percentile(recWall, 0.5), rc = bench::percentile(recCpu, 0.5);
  const double ew = bench::percentile(encWall, 0.5), ec = bench::percentile(encCpu, 0.5);
  std::printf("recorder at %dx%d@%d, %d s of audio and video, median of %d runs\n", kWidth, kHeight,
              kFps, kSeconds, kRounds);
  // If ten seconds of media took 500 ms, this prints 10000 / 500 = 20.0 x real time.
  std::printf("  recorder:    %.1f x real time (%.0f ms for %d s), CPU %.2f ms per frame\n",
              kSeconds * 1000.0 / rw, rw, kSeconds, rc / kFrames);
  std::printf("  bare H.264:  %.1f x real time (%.0f ms), CPU %.2f ms per frame\n",
              kSeconds * 1000.0 / ew, ew, ec / kFrames);
  std::printf("  ratio:       CPU per frame %.2fx the bare encode, wall %.2fx\n", rc / ec, rw / ew);
  std::printf("  camera thread per frame: p50 %.1f us, p99 %.1f us; samples dropped: %llu\n",
              bench::percentile(deliver, 0.5), bench::percentile(deliver, 0.99),
              static_cast<unsigned long long>(dropped));
  return 0;
}
