#pragma once

#include <cstdint>
#include <vector>

namespace capture::test {

// A JPEG picture as a camera streaming MJPEG sends one: the left half of the image grey
// `left`, the right half grey `right`, its luma sampled `lumaH` by `lumaV` times as densely as
// its chroma (2x2 is 4:2:0, 2x1 4:2:2, 1x1 4:4:4).
std::vector<uint8_t> jpegPicture(int width, int height, uint8_t left, uint8_t right, int lumaH,
                                 int lumaV);

}  // namespace capture::test
