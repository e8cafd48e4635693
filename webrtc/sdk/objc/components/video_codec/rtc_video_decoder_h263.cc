/*
 * Supplies the H.263 parts of the shared decode path: the format, which is the picture size, and
 * the test that holds back the first decoded pictures. The base class calls formatOf() before
 * decoding and shouldDeliver() once for each picture that comes out.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_video_decoder_h263.h"

namespace {
std::atomic<int>& dropCount() {
  static std::atomic<int> count{0};
  return count;
}
}  // namespace

RTCVideoDecoderH263::RTCVideoDecoderH263() : RTCVideoDecoderLibav("h263") {
  dropCount() = kFramesToDropAtStart;
}

RTCVideoDecoderH263::~RTCVideoDecoderH263() { dropCount() = kFramesToDropAtStart; }

int RTCVideoDecoderH263::framesToDrop() { return dropCount().load(); }

RTCVideoDecoderLibav::FormatResult RTCVideoDecoderH263::formatOf(const RTCEncodedImage& image,
                                                                 bool) const {
  FormatResult result;
  // The picture size from each picture's header is the whole format.
  if (image.encodedWidth <= 0 || image.encodedHeight <= 0) {
    result.kind = FormatResult::Failure;
    result.error = "Failed to create video format description.";
    return result;
  }
  result.kind = FormatResult::Format;
  // Both sizes are written as four bytes, high byte first: 176x144 becomes 00 00 00 B0 00 00 00
  // 90. A new size therefore gives different bytes, and the base class opens a new session.
  for (int value : {image.encodedWidth, image.encodedHeight})
    for (int shift = 24; shift >= 0; shift -= 8) result.format.push_back(uint8_t(value >> shift));
  return result;
}

// Takes one from the shared count for each picture held back: from 2, two calls return false and
// the third returns true. A failed exchange reloads `count`, so decoders on several threads cannot
// take the same step twice or go below zero.
bool RTCVideoDecoderH263::shouldDeliver() {
  int count = dropCount().load();
  while (count > 0)
    if (dropCount().compare_exchange_weak(count, count - 1)) return false;
  return true;
}
