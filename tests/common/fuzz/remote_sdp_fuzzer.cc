// Feeds arbitrary bytes to everything the session client does with a server's description: the
// answer rewrite, the media-server address lookup, the partial-offer merge, the reduction of an
// answer and the codec preference. The input is up to three parts separated by NUL bytes: a
// complete description, a partial one (the complete one again when absent) and a codec name
// ("H264" when absent).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/rtc_remote_sdp_rewrite.h"
#include "common/rtc_sdp_utils.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"

namespace {

struct Input {
  std::string complete;
  std::string partial;
  std::string codec = "H264";
};

Input splitInput(std::string_view data) {
  std::vector<std::string> parts = RTCUtilities::componentsSeparatedByString(data, {"\0", 1});
  Input input;
  input.complete = parts[0];
  input.partial = parts.size() > 1 ? parts[1] : parts[0];
  if (parts.size() > 2) input.codec = parts[2];
  return input;
}

std::vector<std::string> lines(std::string_view text) {
  return RTCUtilities::componentsSeparatedByString(text, "\r\n");
}

void check(bool holds) {
  if (!holds) std::abort();
}

// The rewrite only appends to lines; it never adds, drops or reorders one.
void rewriteAnswer(const std::string& sdp) {
  Json::Value jsep;
  jsep["type"] = "answer";
  jsep["sdp"] = sdp;
  RemoteSdpRewriteOptions options;
  options.audioBitrate = 32;
  options.audioChannelTransport = 1;
  options.audioBitrateMode = 0;
  const std::vector<std::string> before = lines(sdp);
  const std::vector<std::string> after = lines(rewriteRemoteSdp(jsep, options)["sdp"].asString());
  check(before.size() == after.size());
  for (size_t i = 0; i < before.size(); ++i) check(after[i].starts_with(before[i]));
  options.highProfile = true;
  rewriteRemoteSdp(jsep, options);
  if (auto address = mediaServerAddress(sdp)) check(sdp.find(*address) != std::string::npos);
}

std::multiset<std::string> partsOf(const std::string& mediaLine) {
  const std::vector<std::string> parts = RTCUtilities::componentsSeparatedByString(mediaLine, " ");
  return {parts.begin(), parts.end()};
}

// The preference changes only the order of the video media lines' parts (and drops repeats of a
// moved payload type).
void preferCodec(const std::string& sdp, const std::string& codec) {
  const std::vector<std::string> before = lines(sdp);
  const std::vector<std::string> after = lines(RTCSDPUtils::descriptionForDescription(sdp, codec));
  check(before.size() == after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    if (!before[i].starts_with("m=video")) {
      check(after[i] == before[i]);
      continue;
    }
    const std::multiset<std::string> given = partsOf(before[i]);
    const std::multiset<std::string> written = partsOf(after[i]);
    check(std::set<std::string>(given.begin(), given.end()) ==
          std::set<std::string>(written.begin(), written.end()));
  }
}

void mergeAndReduce(const Input& input) {
  RTCSDPUtils offer(input.complete);
  offer.sdpString();
  offer.createNewSDPWithPartialSDP(input.partial);
  offer.createNewSDPWithPartialSDP(input.complete);

  // After a reduction the object holds the complete text it was given.
  RTCSDPUtils answer(input.partial);
  answer.getPartialSDPWithTotalSDP(input.complete);
  const RTCSDPUtils complete(input.complete);
  check(answer.streams() == complete.streams());
  check(answer.headers() == complete.headers());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    platform::log::setSink([](platform::log::Level, std::string_view) {});
    return true;
  }();
  (void)quiet;
  const Input input = splitInput(std::string_view(reinterpret_cast<const char*>(data), size));
  rewriteAnswer(input.complete);
  preferCodec(input.complete, input.codec);
  mergeAndReduce(input);
  return 0;
}
