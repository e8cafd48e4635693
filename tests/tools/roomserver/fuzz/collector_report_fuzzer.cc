// Feeds arbitrary request targets to the log collector's decoding. An input whose first byte is
// 'T' stands for the text after it, sent as the collector's clients send it (Base64 in the
// "message" query), so that inputs reach past the Base64 check; any other input is the target
// itself. A report the collector keeps must begin with its tag and hold the whole envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_base64.h"
#include "tools/roomserver/collector_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string target;
  if (!input.empty() && input.front() == 'T') {
    target = "/collect?message=" + RTCBase64StringEncoder::base64EncodeString(input.substr(1));
  } else {
    target = std::string(input);
  }
  std::string error;
  auto report = roomserver::decodeCollectTarget(target, &error);
  if (!report) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (report->text.rfind(report->tag, 0) != 0) std::abort();
  for (const char* key : {"env", "appId", "roomId", "timestamp", "userId", "message"}) {
    if (!report->report.isMember(key)) std::abort();
  }
  if (!platform::jsonCompact(report->report)) std::abort();
  return 0;
}
