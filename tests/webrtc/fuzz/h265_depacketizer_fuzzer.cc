// Reads arbitrary bytes as H.265 RTP payloads and passes what the depacketizer accepts through
// one parameter-set tracker, as a receive stream does. Every payload and bitstream must lie
// within what came in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "platform/log/log.h"
#include "webrtc/modules/rtp_rtcp/source/video_rtp_depacketizer_h265.h"
#include "webrtc/modules/video_coding/h265_vps_sps_pps_tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc;
  platform::log::setThreshold(platform::log::Level::Error);
  platform::log::setSink([](platform::log::Level, std::string_view) {});
  H265VpsSpsPpsTracker tracker;
  VideoRtpDepacketizerH265 depacketizer;
  // Each input is a run of packets, each preceded by its length byte.
  for (size_t offset = 0; offset < size;) {
    const size_t length = std::min<size_t>(data[offset], size - offset - 1);
    ++offset;
    auto parsed = depacketizer.Parse(CopyOnWriteBuffer(data + offset, length));
    offset += length;
    if (!parsed) continue;
    if (parsed->video_payload.size() > length) std::abort();
    if (!std::holds_alternative<RTPVideoHeaderH265>(parsed->video_header.video_type_header)) {
      std::abort();
    }
    if (parsed->video_payload.empty()) continue;
    auto fixed = tracker.CopyAndFixBitstream(parsed->video_payload.cdata(),
                                             parsed->video_payload.size(), &parsed->video_header);
    if (fixed.action != H265VpsSpsPpsTracker::kInsert && !fixed.bitstream.empty()) std::abort();
    // Every NAL unit gains at most a 4-byte start code for the 2-byte size it replaces.
    if (fixed.bitstream.size() > 4 + 2 * parsed->video_payload.size()) std::abort();
  }
  return 0;
}
