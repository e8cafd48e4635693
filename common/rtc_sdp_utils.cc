#include "common/rtc_sdp_utils.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "common/leading_digits.h"
#include "common/sdp_line_scanner.h"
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
  return RTCUtilities::componentsJoinedByString(parts, separator);
}

// The payload type of an "a=rtpmap:<digits> <codec>(/<digits>)+" line, optionally ending in a
// carriage return, with the codec name in any case; none for any other line. The codec name
// is compared as text, not as a pattern.
std::optional<std::string> rtpmapPayloadType(std::string_view line, std::string_view codec) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  platform::SdpLineScanner scan(line);
  if (!scan.literal("a=rtpmap:")) return std::nullopt;
  const std::string_view payloadType = scan.digits();
  if (payloadType.empty() || !scan.literal(" ") || !scan.literalIgnoringCase(codec) ||
      scan.rest().empty()) {
    return std::nullopt;
  }
  while (!scan.rest().empty()) {
    if (!scan.literal("/") || scan.digits().empty()) return std::nullopt;
  }
  return std::string(payloadType);
}

// A media section's lines in a line list: from a media line to the next one.
struct SectionRange {
  size_t begin;
  size_t end;
};

SectionRange sectionAt(const std::vector<std::string>& lines, size_t mediaLine) {
  size_t end = mediaLine + 1;
  while (end < lines.size() && !lines[end].starts_with(kMediaLine)) ++end;
  return {mediaLine, end};
}

// The payload types that the section's own rtpmap lines give to `codec`, in line order.
std::vector<std::string> mappedPayloadTypes(const std::vector<std::string>& lines,
                                            SectionRange section, std::string_view codec) {
  std::vector<std::string> mapped;
  for (size_t i = section.begin + 1; i < section.end; ++i) {
    std::optional<std::string> payloadType = rtpmapPayloadType(lines[i], codec);
    if (payloadType && std::find(mapped.begin(), mapped.end(), *payloadType) == mapped.end()) {
      mapped.push_back(std::move(*payloadType));
    }
  }
  return mapped;
}

// Moves the payload types of `mapped` that the media line lists to its front, in the order of
// `mapped`; false, with the line unchanged, when it has three parts or fewer.
bool preferPayloadTypes(std::string& mediaLine, const std::vector<std::string>& mapped) {
  const std::vector<std::string> parts = splitAtBlanks(mediaLine);
  if (parts.size() <= 3) return false;
  const auto listed = [&](const std::string& payloadType) {
    return std::find(parts.begin() + 3, parts.end(), payloadType) != parts.end();
  };
  std::vector<std::string> preferred;
  std::copy_if(mapped.begin(), mapped.end(), std::back_inserter(preferred), listed);
  std::vector<std::string> reordered(parts.begin(), parts.begin() + 3);
  reordered.insert(reordered.end(), preferred.begin(), preferred.end());
  std::copy_if(parts.begin() + 3, parts.end(), std::back_inserter(reordered),
               [&](const std::string& part) {
                 return std::find(preferred.begin(), preferred.end(), part) == preferred.end();
               });
  mediaLine = join(reordered, " ");
  return true;
}

// A section that a peer has refused: port 0 on its media line, unless the section is only
// carried on the bundle's transport ("a=bundle-only"), which an offer also marks with port 0.
bool isRejected(const RTCSDPUtils::Section& section) {
  if (section.empty() || !section.front().starts_with(kMediaLine)) return false;
  const std::vector<std::string> parts = splitAtBlanks(section.front());
  if (parts.size() < 2 || parts[1] != "0") return false;
  return std::find(section.begin(), section.end(), "a=bundle-only") == section.end();
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

RTCSDPUtils::RTCSDPUtils(std::string_view sdp) { hold(split(sdp)); }

void RTCSDPUtils::hold(Split parsed) {
  headers_ = std::move(parsed.headers);
  sessionLinesAfterBundle_ = std::move(parsed.sessionLinesAfterBundle);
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
    } else if (bundleLine.empty()) {
      result.headers.push_back(line);
      if (current && !line.empty()) sections[*current].push_back(std::move(line));
    } else if (current) {
      if (!line.empty()) sections[*current].push_back(std::move(line));
    } else if (!line.empty()) {
      result.sessionLinesAfterBundle.push_back(std::move(line));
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

std::string RTCSDPUtils::write(const Text& text) {
  std::vector<std::string> lines = text.headers;
  std::string bundle(kBundleLine);
  for (const std::string& key : text.bundled) bundle += " " + key;
  lines.push_back(std::move(bundle));
  lines.insert(lines.end(), text.sessionLines.begin(), text.sessionLines.end());
  for (const std::string& key : text.keys) {
    const Section& section = text.streams.at(key);
    lines.insert(lines.end(), section.begin(), section.end());
  }
  return join(lines, kLineSeparator) + std::string(kLineSeparator);
}

std::string RTCSDPUtils::sdpString() const {
  const std::vector<std::string> keys = orderedKeys(streams_);
  return write({headers_, {}, streams_, keys, keys});
}

std::string RTCSDPUtils::createNewSDPWithPartialSDP(std::string_view partialSdp) {
  Split partial = split(partialSdp);
  for (auto& [key, section] : partial.streams) streams_[key] = std::move(section);
  // The merged offer goes to the media engine, which, like any standard peer, refuses a bundle
  // group that names a rejected section and needs the session's stream semantics.
  const std::vector<std::string> keys = orderedKeys(streams_);
  std::vector<std::string> bundled;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(bundled),
               [&](const std::string& key) { return !isRejected(streams_.at(key)); });
  return write({headers_, sessionLinesAfterBundle_, streams_, keys, bundled});
}

std::string RTCSDPUtils::getPartialSDPWithTotalSDP(std::string_view totalSdp) {
  Split total = split(totalSdp);
  std::map<std::string, Section> changed;
  for (const auto& [key, section] : total.streams) {
    const auto held = streams_.find(key);
    if (held == streams_.end() || held->second != section) changed[key] = section;
  }
  const std::vector<std::string> keys = orderedKeys(changed);
  std::string partial = write({total.headers, {}, changed, keys, keys});
  hold(std::move(total));
  return partial;
}

std::string RTCSDPUtils::descriptionForDescription(std::string_view sdp, std::string_view codec) {
  std::vector<std::string> lines = splitLines(sdp);
  const std::string codecName(codec);
  bool hasVideo = false;
  bool mapsCodec = false;
  // Every video section is reordered by what it maps itself: a payload type of another section
  // may mean another codec here, or nothing at all.
  for (size_t at = 0; at < lines.size(); ++at) {
    if (!lines[at].starts_with("m=video")) continue;
    hasVideo = true;
    const std::vector<std::string> mapped = mappedPayloadTypes(lines, sectionAt(lines, at), codec);
    if (mapped.empty()) continue;
    mapsCodec = true;
    if (!preferPayloadTypes(lines[at], mapped)) {
      platform::log::logf(platform::log::Level::Warning,
                          "(%s:%d %s): Wrong SDP media description format: %s", baseName(__FILE__),
                          __LINE__, __func__, lines[at].c_str());
    }
  }
  if (!hasVideo) {
    platform::log::logf(platform::log::Level::Info,
                        "(%s:%d %s): No m=video line, so can't prefer %s", baseName(__FILE__),
                        __LINE__, __func__, codecName.c_str());
    return std::string(sdp);
  }
  if (!mapsCodec) {
    platform::log::logf(platform::log::Level::Info, "(%s:%d %s): No payload types with name %s",
                        baseName(__FILE__), __LINE__, __func__, codecName.c_str());
    return std::string(sdp);
  }
  return join(lines, kLineSeparator);
}

std::shared_ptr<RTCSessionDescription> RTCSDPUtils::descriptionForDescription(
    const std::shared_ptr<RTCSessionDescription>& description, std::string_view codec) {
  if (!description) return description;
  std::string sdp = descriptionForDescription(description->sdp(), codec);
  if (sdp == description->sdp()) return description;
  return std::make_shared<RTCSessionDescription>(description->type(), std::move(sdp));
}
