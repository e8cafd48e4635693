/*
 * Drives a kernel capture device through ioctls: it lists formats, negotiates one, then streams
 * through driver buffers mapped into the process. A buffer circulates: startStreaming() queues
 * them all, read() dequeues one and remembers its index in pending_, and the next read() queues it
 * again before waiting. The format must be set before streaming starts, and stopping turns the
 * stream off before unmapping. The device layer finds the /dev/video nodes and opens them.
 */
#include "sdk/capture/v4l2_kernel_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/log/log.h"
#include "sdk/capture/camera_backend.h"

namespace capture {
namespace log = platform::log;
namespace {
// A request only: the driver may grant another number, and mapBuffers() goes by the count it
// writes back.
constexpr uint32_t kBufferCount = 4;
// Drivers that do not list their frame intervals are taken to stream at this rate.
constexpr double kUnlistedFps = 30;
// Sizes offered from a driver that describes its sizes as a range rather than a list.
constexpr std::pair<int, int> kRangeSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

// Repeats a call that a signal interrupted, so callers see -1 only for other errors, with errno
// still set.
int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

// Clears the whole object by bytes, unions and reserved fields included, because the kernel
// interface expects unused fields to be zero.
template <typename T>
T zeroed() {
  T value;
  std::memset(&value, 0, sizeof value);
  return value;
}

// Steps count from the minimum, not from zero: with min 144 and step 16, 720 fits (576 is 36
// steps) but 1080 does not (936 is 58.5). A step of 0 accepts anything within the bounds.
bool fitsRange(int value, uint32_t min, uint32_t max, uint32_t step) {
  if (value < 0 || uint32_t(value) < min || uint32_t(value) > max) return false;
  return step == 0 || (uint32_t(value) - min) % step == 0;
}

// An interval is seconds per frame, so the rate is its inverse: 1/30 gives 30 and 1001/30000 gives
// about 29.97. A zero numerator gives 0, which callers treat as unknown.
double fpsOf(const v4l2_fract& interval) {
  return interval.numerator == 0 ? 0 : double(interval.denominator) / interval.numerator;
}

// Drivers may leave the row length of packed formats at 0.
// A length that does not fit an int is refused as 0.
int rowBytes(const v4l2_pix_format& pix) {
  constexpr uint32_t kMax = uint32_t(std::numeric_limits<int>::max());
  if (pix.bytesperline != 0) return pix.bytesperline > kMax ? 0 : int(pix.bytesperline);
  // Keeps the doubling for YUYV within an int. A 1280 pixel row is 2560 bytes in YUYV and 1280 in
  // NV12, counting only the luma row; other formats give 0.
  if (pix.width > kMax / 2) return 0;
  if (pix.pixelformat == V4L2_PIX_FMT_YUYV) return int(pix.width) * 2;
  if (pix.pixelformat == V4L2_PIX_FMT_NV12) return int(pix.width);
  return 0;
}

int clampedToInt(uint32_t value) {
  return int(std::min<uint32_t>(value, uint32_t(std::numeric_limits<int>::max())));
}

// Uses the driver's time only when it is flagged monotonic and is above zero; otherwise the
// capture clock is read now. For example, 12 s and 345678 us become 12,345,678,000 ns.
int64_t timestampNs(const v4l2_buffer& buffer) {
  bool monotonic =
      (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  int64_t ns =
      int64_t(buffer.timestamp.tv_sec) * 1'000'000'000 + int64_t(buffer.timestamp.tv_usec) * 1000;
  return monotonic && ns > 0 ? ns : captureClockNs();
}

// Accepts "video" followed by digits alone: "video10" gives 10, while "video" and "video1a" give
// none. The limit is tested before each multiplication, so the number stays at or below 1,000,009
// and cannot overflow.
std::optional<int> videoNumber(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
  int number = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || number > 100000) return {};
    number = number * 10 + (name[i] - '0');
  }
  return number;
}
}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// mmap reports failure as MAP_FAILED rather than null, so both are ruled out before unmapping.
MappedBuffer::~MappedBuffer() {
  if (address_ != MAP_FAILED && address_ != nullptr) ::munmap(address_, length_);
}

std::shared_ptr<V4l2KernelDevice> V4l2KernelDevice::open(const std::string& path) {
  // Non-blocking mode makes a dequeue with nothing ready fail with EAGAIN instead of hanging,
  // which read() depends on. Every early return below closes the descriptor through its owner.
  auto fd = std::make_unique<FileDescriptor>(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd->valid()) return nullptr;
  auto capability = zeroed<v4l2_capability>();
  if (xioctl(fd->get(), VIDIOC_QUERYCAP, &capability) == -1) return nullptr;
  // A physical device can expose several nodes. device_caps describes this node, while
  // capabilities covers the whole device, so the narrower set is used when the driver provides it.
  uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                   : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return nullptr;
  return std::make_shared<V4l2KernelDevice>(std::move(fd));
}

// Runs before the members are destroyed, so the descriptor is still open for the stop and release
// ioctls.
V4l2KernelDevice::~V4l2KernelDevice() { stopStreaming(); }

std::vector<V4l2FormatDesc> V4l2KernelDevice::formats() {
  std::vector<V4l2FormatDesc> out;
  auto description = zeroed<v4l2_fmtdesc>();
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The driver lists entries by index, and the first failing call ends the list. Each format
  // yields one entry per frame size.
  for (; xioctl(fd_->get(), VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
    for (auto [width, height] : frameSizes(description.pixelformat))
      out.push_back(
          {description.pixelformat, width, height, maxFps(description.pixelformat, width, height)});
  }
  return out;
}

std::vector<std::pair<int, int>> V4l2KernelDevice::frameSizes(uint32_t fourcc) {
  std::vector<std::pair<int, int>> sizes;
  auto size = zeroed<v4l2_frmsizeenum>();
  size.pixel_format = fourcc;
  for (; xioctl(fd_->get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.emplace_back(clampedToInt(size.discrete.width), clampedToInt(size.discrete.height));
      continue;
    }
    const auto& range = size.stepwise;
    for (auto [width, height] : kRangeSizes)
      if (fitsRange(width, range.min_width, range.max_width, range.step_width) &&
          fitsRange(height, range.min_height, range.max_height, range.step_height))
        sizes.emplace_back(width, height);
    // The driver's maximum is offered even when it is no common size: a range ending at 2592x1944
    // adds that pair, while one ending at 1920x1080 adds no duplicate if that size already fitted.
    std::pair<int, int> largest{clampedToInt(range.max_width), clampedToInt(range.max_height)};
    if (std::find(sizes.begin(), sizes.end(), largest) == sizes.end()) sizes.push_back(largest);
    break;  // a range is the only entry
  }
  return sizes;
}

double V4l2KernelDevice::maxFps(uint32_t fourcc, int width, int height) {
  auto interval = zeroed<v4l2_frmivalenum>();
  interval.pixel_format = fourcc;
  interval.width = uint32_t(width);
  interval.height = uint32_t(height);
  double best = 0;
  for (; xioctl(fd_->get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      best = std::max(best, fpsOf(interval.discrete));
      continue;
    }
    // In a range, the shortest interval is the fastest rate, so its minimum is the only value
    // needed.
    best = std::max(best, fpsOf(interval.stepwise.min));
    break;
  }
  return best > 0 ? best : kUnlistedFps;
}

std::optional<V4l2Negotiated> V4l2KernelDevice::setFormat(uint32_t fourcc, int width, int height,
                                                          int fps) {
  // The format cannot change under mapped buffers, so streaming must be stopped first.
  if (streaming_ || width <= 0 || height <= 0) return std::nullopt;
  auto format = zeroed<v4l2_format>();
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.width = uint32_t(width);
  format.fmt.pix.height = uint32_t(height);
  format.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(fd_->get(), VIDIOC_S_FMT, &format) == -1) return std::nullopt;
  // The driver writes its own choice back into the request, so the result is built from these
  // fields and not from the arguments.
  const auto& pix = format.fmt.pix;
  V4l2Negotiated agreed{pix.pixelformat, int(pix.width), int(pix.height), rowBytes(pix), fps};

  auto parameters = zeroed<v4l2_streamparm>();
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Rate setting is optional: if the driver lacks it or refuses, the format still stands and the
  // requested fps is reported.
  if (fps > 0 && xioctl(fd_->get(), VIDIOC_G_PARM, &parameters) == 0 &&
      (parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    parameters.parm.capture.timeperframe = {1, uint32_t(fps)};
    if (xioctl(fd_->get(), VIDIOC_S_PARM, &parameters) == 0) {
      double given = fpsOf(parameters.parm.capture.timeperframe);
      // Rounds to the nearest whole rate, so 29.97 is reported as 30.
      if (given > 0) agreed.fps = int(given + 0.5);
    }
  }
  return agreed;
}

// Queues every buffer before turning the stream on, so the driver has somewhere to write from the
// first frame. Calling it while streaming succeeds without change, and each failure goes through
// releaseBuffers().
bool V4l2KernelDevice::startStreaming() {
  if (streaming_) return true;
  if (!mapBuffers()) {
    releaseBuffers();
    return false;
  }
  for (uint32_t index = 0; index < buffers_.size(); ++index) {
    auto buffer = zeroed<v4l2_buffer>();
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd_->get(), VIDIOC_QBUF, &buffer) == -1) {
      releaseBuffers();
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd_->get(), VIDIOC_STREAMON, &type) == -1) {
    releaseBuffers();
    return false;
  }
  streaming_ = true;
  return true;
}

// On failure the buffers mapped so far stay in buffers_ for the caller to release. They are added
// in driver order, so a dequeued index can be used directly on the vector.
bool V4l2KernelDevice::mapBuffers() {
  auto request = zeroed<v4l2_requestbuffers>();
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_->get(), VIDIOC_REQBUFS, &request) == -1 || request.count == 0) return false;
  for (uint32_t index = 0; index < request.count; ++index) {
    auto buffer = zeroed<v4l2_buffer>();
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd_->get(), VIDIOC_QUERYBUF, &buffer) == -1) return false;
    void* address = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_->get(),
                           buffer.m.offset);
    if (address == MAP_FAILED) return false;
    buffers_.push_back(std::make_unique<MappedBuffer>(address, buffer.length));
  }
  return true;
}

bool V4l2KernelDevice::requeuePending() {
  if (!pending_) return true;
  auto buffer = zeroed<v4l2_buffer>();
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.index = *pending_;
  // Cleared before the ioctl, so one buffer is never handed back twice, even if queuing fails.
  pending_.reset();
  return xioctl(fd_->get(), VIDIOC_QBUF, &buffer) == 0;
}

V4l2Read V4l2KernelDevice::read(int timeoutMs) {
  if (!streaming_) return {V4l2ReadStatus::Failed, {}};
  // Invalidates the data of the previous read, since the driver may now refill that buffer. errno
  // is still the one left by the failed ioctl.
  if (!requeuePending())
    return {errno == ENODEV ? V4l2ReadStatus::Disconnected : V4l2ReadStatus::Failed, {}};
  pollfd ready{fd_->get(), POLLIN, 0};
  int polled = ::poll(&ready, 1, timeoutMs);
  // An empty result carries the default Timeout status, so a signal during the wait looks like a
  // quiet interval and the caller simply reads again.
  if (polled == 0 || (polled == -1 && errno == EINTR)) return {};
  if (polled == -1) return {V4l2ReadStatus::Failed, {}};

  auto buffer = zeroed<v4l2_buffer>();
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_->get(), VIDIOC_DQBUF, &buffer) == -1) {
    if (errno == ENODEV) return {V4l2ReadStatus::Disconnected, {}};
    // An error condition that offers no buffer would wake every poll at once.
    bool idle = errno == EAGAIN && !(ready.revents & (POLLERR | POLLHUP | POLLNVAL));
    return {idle ? V4l2ReadStatus::Timeout : V4l2ReadStatus::Failed, {}};
  }
  if (buffer.index >= buffers_.size()) return {V4l2ReadStatus::Failed, {}};
  // Recorded before the damage check, so a skipped buffer also returns to the driver.
  pending_ = buffer.index;
  // A frame the driver marks as damaged is skipped; its buffer goes back at the next read.
  if (buffer.flags & V4L2_BUF_FLAG_ERROR) return {};
  const auto& mapped = *buffers_[buffer.index];
  // Caps the reported size at the mapping's length, so a consumer that honours bytesUsed stays
  // inside it.
  size_t used = std::min<size_t>(buffer.bytesused, mapped.length());
  return {V4l2ReadStatus::Frame, {mapped.data(), used, timestampNs(buffer)}};
}

void V4l2KernelDevice::stopStreaming() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Stops the driver from filling buffers before releaseBuffers() unmaps them.
    xioctl(fd_->get(), VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  releaseBuffers();
}

void V4l2KernelDevice::releaseBuffers() {
  pending_.reset();
  if (buffers_.empty()) return;
  // Unmapping comes first because a driver may refuse to free buffers that are still mapped; the
  // request for 0 buffers then frees them.
  buffers_.clear();
  auto request = zeroed<v4l2_requestbuffers>();
  request.count = 0;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  xioctl(fd_->get(), VIDIOC_REQBUFS, &request);
}

std::vector<std::string> V4l2KernelDeviceLayer::devicePaths() {
  std::vector<std::pair<int, std::string>> numbered;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
    auto name = entry.path().filename().string();
    if (auto number = videoNumber(name)) numbered.emplace_back(*number, entry.path().string());
  }
  // Sorting by number puts video2 ahead of video10, which sorting by text would reverse.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> paths;
  for (auto& [number, path] : numbered) paths.push_back(std::move(path));
  return paths;
}

std::shared_ptr<V4l2Device> V4l2KernelDeviceLayer::open(const std::string& path) {
  auto device = V4l2KernelDevice::open(path);
  if (!device) log::logf(log::Level::Info, "[Capture] %s is not a capture device", path.c_str());
  return device;
}

}  // namespace capture
