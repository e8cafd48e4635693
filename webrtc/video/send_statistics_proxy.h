#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace webrtc {

struct HistogramSample {
  const char* name;
  int value;
  int boundary;  // values lie below it
};

// What a video send stream records of its codec when its statistics are torn down: the
// codec-type histogram for a stream that lived at least 10 s, nothing for a shorter one.
std::optional<HistogramSample> CodecTypeSampleAtTeardown(std::string_view payloadName,
                                                         int64_t lifetimeMs);

}  // namespace webrtc
