// Frames per second and CPU time per frame through the capture path at 720p and 1080p: the
// camera's crop, then the capture controller's pipeline and its scale to the size the capturer
// asked for, delivered to a video source. Beside it, timed in turn in the same run, the least
// any such path must do: one bare libyuv scale of the same frame to the same output size.
#include <libyuv/scale.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench/support/timing.h"
#include "platform/webrtc/media_track.h"
#include "sdk/capture/capture_controller.h"
#include "sdk/capture/frame_scaler.h"
#include "sdk/capture/video_buffer.h"

namespace {

constexpr int kRounds = 15;
constexpr int kFramesPerRound = 40;

// A camera the bench feeds by hand, so the controller builds the camera's pipeline.
class BenchCamera : public QueloVideoCapturer, public QueloCameraController {
 public:
  void setFps(int32_t) override {}
  void setResolution(double, double) override {}
  void switchCamera() override {}
  bool usingFrontCamera() const override { return true; }
};

struct Cost {
  double wallMsPerFrame;
  double cpuMsPerFrame;
};

Cost costOf(const std::function<void()>& frame) {
  const auto start = bench::Clock::now();
  const double cpuStart = bench::processCpuMillis();
  for (int i = 0; i < kFramesPerRound; ++i) frame();
  return {bench::millisBetween(start, bench::Clock::now()) / kFramesPerRound,
          (bench::processCpuMillis() - cpuStart) / kFramesPerRound};
}

// A picture with detail in both planes, so no scaler path is cheaper than on camera frames.
std::shared_ptr<RtcPixelBuffer> patternFrame(int width, int height) {
  auto buffer = capture::makeNV12Buffer(width, height);
  for (size_t i = 0; i < buffer->data.size(); ++i) buffer->data[i] = uint8_t((i * 7) ^ (i >> 9));
  return buffer;
}

int even(double value) { return int(value) & ~1; }

struct Size {
  const char* name;
  int width, height;
  int outWidth, outHeight;  // what the capturer asks for
};

void report(const Size& size) {
  const auto source = patternFrame(size.width, size.height);
  // The camera keeps 70 % of the picture.
  capture::FrameCropper cropper(even(size.width * 0.7), even(size.height * 0.7));
  const int outWidth = size.outWidth, outHeight = size.outHeight;

  auto videoSource = std::make_shared<platform::rtc::VideoSourceImpl>();
  auto controller =
      capture::CaptureController::initWithCapturer(std::make_shared<BenchCamera>(), videoSource);
  controller->startCapture();
  controller->capturerDidChangeOutputFormat(outWidth, outHeight, 0);
  int64_t frameNumber = 0;
  auto throughController = [&] {
    auto cropped = cropper.crop(*source);
    controller->capturerDidCaptureVideoFrame(
        RtcVideoFrame::frameWithPixelBuffer(cropped, {++frameNumber * 33'333, 1'000'000, 1, 0}));
  };

  auto bare = capture::makeNV12Buffer(outWidth, outHeight);
  auto bareScale = [&] {
    libyuv::NV12Scale(source->data.data(), source->strideY, capture::chromaPlane(*source),
                      source->strideUV, source->width, source->height, bare->data.data(),
                      bare->strideY, capture::chromaPlane(*bare), bare->strideUV, outWidth,
                      outHeight, libyuv::kFilterBilinear);
  };

  std::vector<double> wall, cpu, bareWall, bareCpu;
  for (int round = 0; round < kRounds; ++round) {
    const Cost pipeline = costOf(throughController);
    const Cost baseline = costOf(bareScale);
    wall.push_back(pipeline.wallMsPerFrame);
    cpu.push_back(pipeline.cpuMsPerFrame);
    bareWall.push_back(baseline.wallMsPerFrame);
    bareCpu.push_back(baseline.cpuMsPerFrame);
  }
  controller->stopCapture();
  const double w = bench::percentile(wall, 0.5), c = bench::percentile(cpu, 0.5);
  const double bw = bench::percentile(bareWall, 0.5), bc = bench::percentile(bareCpu, 0.5);
  const uint64_t delivered = videoSource->capturedFrameCount();
  std::printf(
      "%s capture (%dx%d, crop %dx%d, out %dx%d): controller %.0f fps, %.3f ms CPU per frame; "
      "bare libyuv scale %.0f fps, %.3f ms CPU per frame; ratio %.2f (CPU %.2f); %llu frames "
      "delivered\n",
      size.name, size.width, size.height, cropper.width(), cropper.height(), outWidth, outHeight,
      1000 / w, c, 1000 / bw, bc, w / bw, c / bc, (unsigned long long)delivered);
}

}  // namespace

int main() {
  for (const Size& size : {Size{"720p", 1280, 720, 640, 360}, Size{"1080p", 1920, 1080, 1280, 720}})
    report(size);
  return 0;
}
