// Reads arbitrary bytes as one H.263 RTP payload. What the depacketizer gives back is the
// payload behind its headers, with two zero bytes in front of a picture start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/log/log.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h263.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc;
  platform::log::setSink([](platform::log::Level, std::string_view) {});
  auto parsed = VideoRtpDepacketizerH263().Parse(CopyOnWriteBuffer(data, size));
  if (!parsed) {
    if (size != 0) std::abort();
    return 0;
  }
  if (parsed->video_payload.size() > size) std::abort();
  const auto& header = parsed->video_header;
  if (!header.is_first_packet_in_frame && (header.width != 0 || header.height != 0)) std::abort();
  return 0;
}
