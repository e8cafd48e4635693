#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/webrtc/rtc_video_frame_buffer.h"

namespace platform::rtc {

// The picture a video source sends while no camera feeds it: NV12 with a bar that moves with
// the frame number and the number itself in the top rows, one cell of luma per bit (bright for
// 1, dark for 0), over grain in the lower half that changes every frame. The cells are 16 pixels
// square, 8 in pictures narrower than 512 pixels, so the number survives lossy coding and receivers
// can read it back from decoded pixels.
std::shared_ptr<RtcPixelBuffer> drawSyntheticPicture(int width, int height, uint32_t number);

// The number drawn by drawSyntheticPicture; none for a picture too small to hold one or not
// a complete NV12 image.
std::optional<uint32_t> readSyntheticPictureNumber(const RtcPixelBuffer& picture);

}  // namespace platform::rtc
