#pragma once

#include <cstdint>
#include <memory>

#include "sdk/capture/v4l2_device.h"
#include "sdk/capture/video_buffer.h"

namespace capture {

inline constexpr uint32_t kPixelFormatYUYV = fourcc('Y', 'U', 'Y', 'V');
inline constexpr uint32_t kPixelFormatMJPG = fourcc('M', 'J', 'P', 'G');

// Whether frames of this device format can be turned into NV12.
bool convertsToNV12(uint32_t fourcc);
// Whether what the driver agreed to describes images that can be read: a converted format of
// positive size whose rows are at least as long as the image is wide.
bool isUsableDeviceFormat(const V4l2Negotiated& format);

// Converts one device buffer of the negotiated format into NV12 from the pool, which must be
// of the negotiated size; none when the buffer is shorter than the image the format describes,
// a JPEG picture is damaged or of another size, or the format is not one it converts.
std::shared_ptr<RtcPixelBuffer> convertToNV12(const V4l2Negotiated& format,
                                              const V4l2Buffer& buffer, VideoBufferPool& pool);

}  // namespace capture
