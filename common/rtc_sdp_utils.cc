#include "common/rtc_sdp_utils.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/leading_digits.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"
#include "platform/webrtc/rtc_session_description.h"

namespace {

constexpr std::string_view kLineSeparator = "\r\n";
constexpr std::string_view kBundleLine = "a=group:BUNDLE";
constexpr std::string_view kMediaLine = "m=";
constexpr std::string_view kMidLine = "a=mid:";

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

// Splits at every "\r\n"; a final separator yields an empty last line.
std::vector<std::string> splitLines(std::string_view text) {
  return RTCUtilities::componentsSeparatedByString(text, kLineSeparator);
}

std::vector<std::string> splitAtBlanks(const std::string& line) {
  return RTCUtilities::componentsSeparatedByString(line, " ");
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

size_t digitsAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - at;
}

// The payload type of an "a=rtpmap:<digits> <codec>(/<digits>)+" line, optionally ending in a
// carriage return; none for any other line. The codec name is compared literally, and the line
// is scanned once, whatever its length.
std::optional<std::string> rtpmapPayloadType(std::string_view line, std::string_view codec) {
  constexpr std::string_view kRtpmap = "a=rtpmap:";
  if (!line.starts_with(kRtpmap)) return std::nullopt;
  size_t at = kRtpmap.size();
  const size_t typeLength = digitsAt(line, at);
  if (typeLength == 0) return std::nullopt;
  const std::string_view payloadType = line.substr(at, typeLength);
  at += typeLength;
  if (line.substr(at, 1) != " " || line.substr(at + 1, codec.size()) != codec) return std::nullopt;
  at += 1 + codec.size();
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (at >= line.size()) return std::nullopt;
  while (at < line.size()) {
    if (line[at] != '/') return std::nullopt;
    const size_t length = digitsAt(line, at + 1);
    if (length == 0) return std::nullopt;
    at += 1 + length;
  }
  return std::string(payloadType);
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

RTCSDPUtils::RTCSDPUtils(std::string_view sdp) {
  Split parsed = split(sdp);
  headers_ = std::move(parsed.headers);
  streams_ = std::move(parsed.streams);
}

RTCSDPUtils::Split RTCSDPUtils::split(std::string_view sdp) {
  Split result;
  // A section keeps receiving lines after its mid line has registered it, so sections are
  // collected first and copied into the dictionary once the whole text is read.
  std::vector<Section> sections;
  std::map<std::string, size_t> registered;
  std::string bundleLine;
  std::optional<size_t> current;
  for (std::string& line : splitLines(sdp)) {
    if (contains(line, kBundleLine)) {
      bundleLine = std::move(line);
    } else if (contains(line, kMediaLine)) {
      sections.push_back(Section{std::move(line)});
      current = sections.size() - 1;
    } else if (contains(line, kMidLine)) {
      if (!current) continue;
      const size_t at = line.find(kMidLine);
      registered[line.substr(at + kMidLine.size())] = *current;
      sections[*current].push_back(std::move(line));
    } else {
      if (bundleLine.empty()) result.headers.push_back(line);
      if (current && !line.empty()) sections[*current].push_back(std::move(line));
    }
  }
  for (auto& [key, index] : registered) result.streams[key] = sections[index];
  return result;
}

std::vector<std::string> RTCSDPUtils::orderedKeys(const std::map<std::string, Section>& streams) {
  std::vector<std::string> keys;
  keys.reserve(streams.size());
  for (const auto& entry : streams) keys.push_back(entry.first);
  // Mids with the same numeric value ("1" and "01", or several non-numeric mids, all 0) keep
  // their text order, so the written text is the same on every run.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return platform::leadingDigitsValue(a) < platform::leadingDigitsValue(b);
  });
  return keys;
}

std::string RTCSDPUtils::write(const std::vector<std::string>& headers,
                               const std::map<std::string, Section>& streams,
                               const std::vector<std::string>& keys) {
  std::vector<std::string> lines = headers;
  std::string bundle(kBundleLine);
  for (const std::string& key : keys) bundle += " " + key;
  lines.push_back(std::move(bundle));
  for (const std::string& key : keys) {
    const Section& section = streams.at(key);
    lines.insert(lines.end(), section.begin(), section.end());
  }
  return join(lines, kLineSeparator) + std::string(kLineSeparator);
}

std::string RTCSDPUtils::sdpString() const {
  return write(headers_, streams_, orderedKeys(streams_));
}

std::string RTCSDPUtils::createNewSDPWithPartialSDP(std::string_view partialSdp) {
  Split partial = split(partialSdp);
  for (auto& [key, section] : partial.streams) streams_[key] = std::move(section);
  return sdpString();
}

std::string RTCSDPUtils::getPartialSDPWithTotalSDP(std::string_view totalSdp) {
  Split total = split(totalSdp);
  std::map<std::string, Section> changed;
  for (const auto& [key, section] : total.streams) {
    const auto held = streams_.find(key);
    if (held == streams_.end() || held->second != section) changed[key] = section;
  }
  std::string partial = write(total.headers, changed, orderedKeys(changed));
  headers_ = std::move(total.headers);
  streams_ = std::move(total.streams);
  return partial;
}

std::string RTCSDPUtils::descriptionForDescription(std::string_view sdp, std::string_view codec) {
  std::vector<std::string> lines = splitLines(sdp);
  const auto mediaLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("m=video");
  });
  const std::string codecName(codec);
  if (mediaLine == lines.end()) {
    platform::log::logf(platform::log::Level::Info,
                        "(%s:%d %s): No m=video line, so can't prefer %s", baseName(__FILE__),
                        __LINE__, __func__, codecName.c_str());
    return std::string(sdp);
  }

  std::vector<std::string> preferred;
  for (const std::string& line : lines) {
    std::optional<std::string> payloadType = rtpmapPayloadType(line, codec);
    // The same payload type mapped in several sections is listed once on the media line.
    if (payloadType &&
        std::find(preferred.begin(), preferred.end(), *payloadType) == preferred.end()) {
      preferred.push_back(std::move(*payloadType));
    }
  }
  if (preferred.empty()) {
    platform::log::logf(platform::log::Level::Info, "(%s:%d %s): No payload types with name %s",
                        baseName(__FILE__), __LINE__, __func__, codecName.c_str());
    return std::string(sdp);
  }

  const std::vector<std::string> parts = splitAtBlanks(*mediaLine);
  if (parts.size() <= 3) {
    platform::log::logf(platform::log::Level::Warning,
                        "(%s:%d %s): Wrong SDP media description format: %s", baseName(__FILE__),
                        __LINE__, __func__, mediaLine->c_str());
    return std::string(sdp);
  }
  std::vector<std::string> reordered(parts.begin(), parts.begin() + 3);
  reordered.insert(reordered.end(), preferred.begin(), preferred.end());
  for (size_t i = 3; i < parts.size(); ++i) {
    if (std::find(preferred.begin(), preferred.end(), parts[i]) == preferred.end()) {
      reordered.push_back(parts[i]);
    }
  }
  *mediaLine = join(reordered, " ");
  return join(lines, kLineSeparator);
}

std::shared_ptr<RTCSessionDescription> RTCSDPUtils::descriptionForDescription(
    const std::shared_ptr<RTCSessionDescription>& description, std::string_view codec) {
  if (!description) return description;
  std::string sdp = descriptionForDescription(description->sdp(), codec);
  if (sdp == description->sdp()) return description;
  return std::make_shared<RTCSessionDescription>(description->type(), std::move(sdp));
}
