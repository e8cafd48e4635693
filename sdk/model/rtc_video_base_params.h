#pragma once

#include <cstdint>

// A video format: frame rate and size. Copies carry every field.
struct RtcVideoBaseParams {
  int32_t videoFps = 0;
  int32_t videoWidth = 0;
  int32_t videoHeight = 0;

  bool operator==(const RtcVideoBaseParams&) const = default;
};
