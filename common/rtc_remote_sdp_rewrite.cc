#include "common/rtc_remote_sdp_rewrite.h"

#include <vector>

#include "common/sdp_line_scanner.h"
#include "platform/foundation/json.h"
#include "platform/foundation/rtc_utilities.h"

namespace {

using platform::SdpLineScanner;

constexpr std::string_view kLineSeparator = "\r\n";

std::vector<std::string> splitLines(std::string_view text) {
  return RTCUtilities::componentsSeparatedByString(text, kLineSeparator);
}

std::string joinLines(const std::vector<std::string>& lines) {
  return RTCUtilities::componentsJoinedByString(lines, kLineSeparator);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The payload type of a line that begins, letters in any case, "a=rtpmap:", digits, a blank,
// "opus", a slash and a digit; none for any other line.
std::optional<std::string> opusPayloadType(std::string_view line) {
  SdpLineScanner scan(line);
  if (!scan.literalIgnoringCase("a=rtpmap:")) return std::nullopt;
  const std::string_view payloadType = scan.digits();
  if (payloadType.empty() || !scan.literal(" ") || !scan.literalIgnoringCase("opus/") ||
      scan.digits().empty()) {
    return std::nullopt;
  }
  return std::string(payloadType);
}

// Whether `line` is "a=fmtp:", the payload type, a blank, a first parameter of word characters,
// "=" and digits, then anything without a line break but for one final carriage return.
bool isNumericFmtpLine(std::string_view line, std::string_view payloadType) {
  SdpLineScanner scan(line);
  if (!scan.literal("a=fmtp:") || !scan.literal(payloadType) || !scan.literal(" ") ||
      scan.wordCharacters().empty() || !scan.literal("=") || scan.digits().empty()) {
    return false;
  }
  std::string_view rest = scan.rest();
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return rest.find_first_of("\r\n") == std::string_view::npos;
}

// Whether `line` begins, letters in any case, with "c=", non-space characters, one blank and
// a non-space character.
bool isConnectionLine(std::string_view line) {
  SdpLineScanner scan(line);
  return scan.literalIgnoringCase("c=") && !scan.nonSpaces().empty() && scan.literal(" ") &&
         !scan.rest().empty() && !SdpLineScanner::isSpace(scan.rest().front());
}

bool rewritesOpus(const RemoteSdpRewriteOptions& options) {
  return options.audioBitrate != -1 || options.audioChannelTransport == 1 ||
         options.audioBitrateMode == 0;
}

std::string opusParameters(const RemoteSdpRewriteOptions& options) {
  std::string parameters;
  if (options.audioBitrate != -1) {
    // The product is taken in 32 bits, as the server expects a 32-bit value.
    parameters +=
        ";maxaveragebitrate=" +
        std::to_string(static_cast<int32_t>(static_cast<uint32_t>(options.audioBitrate) * 1000u));
  }
  if (options.audioChannelTransport == 1) parameters += ";stereo=1";
  if (options.audioBitrateMode == 0) parameters += ";cbr=1";
  return parameters;
}

// Appends the opus parameters to the fmtp lines of the first opus payload type; `sdp` stays
// as it is when it maps no opus payload type.
std::string rewriteOpus(const std::string& sdp, const RemoteSdpRewriteOptions& options) {
  std::vector<std::string> lines = splitLines(sdp);
  std::optional<std::string> payloadType;
  for (const std::string& line : lines) {
    if ((payloadType = opusPayloadType(line))) break;
  }
  if (!payloadType) return sdp;
  const std::string parameters = opusParameters(options);
  for (std::string& line : lines) {
    if (isNumericFmtpLine(line, *payloadType)) line += parameters;
  }
  return joinLines(lines);
}

}  // namespace

Json::Value rewriteRemoteSdp(const Json::Value& jsep, const RemoteSdpRewriteOptions& options) {
  Json::Value result = jsep;
  if (options.highProfile && jsep.isObject()) {
    for (const auto& key : jsep.getMemberNames()) {
      if (auto text = platform::jsonString(jsep, key)) {
        std::string value = *text;
        replaceAll(value, "profile-level-id=42e01f", "profile-level-id=640c1f");
        result[key] = value;
      }
    }
  }
  if (!rewritesOpus(options)) return result;
  auto sdp = platform::jsonString(result, "sdp");
  if (!sdp) return result;
  result["sdp"] = rewriteOpus(*sdp, options);
  return result;
}

std::optional<std::string> mediaServerAddress(std::string_view sdp) {
  for (const std::string& line : splitLines(sdp)) {
    if (!isConnectionLine(line)) continue;
    std::vector<std::string> parts = RTCUtilities::componentsSeparatedByString(line, " ");
    if (parts.size() == 3) return std::move(parts[2]);
  }
  return std::nullopt;
}
