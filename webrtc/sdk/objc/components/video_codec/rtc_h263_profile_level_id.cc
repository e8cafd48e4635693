/*
 * Works out the profile and level text to offer from an optional device row, and converts between
 * numeric pairs and their hex text.
 */
#include "webrtc/sdk/objc/components/video_codec/rtc_h263_profile_level_id.h"

using webrtc::H264::Level;
using webrtc::H264::Profile;
using webrtc::H264::ProfileLevelId;

std::optional<ProfileLevelId> maxSupportedH263Profile() { return std::nullopt; }

std::optional<ProfileLevelId> MaxSupportedH263LevelForProfile(
    Profile profile, const std::optional<ProfileLevelId>& deviceRow) {
  // Ranking is by the numeric order of the Profile enum.
  if (!deviceRow || deviceRow->profile < profile) return std::nullopt;
  return ProfileLevelId{profile, deviceRow->level};
}

std::string MaxSupportedProfileLevelText(Profile profile, const std::string& fallback,
                                         const std::optional<ProfileLevelId>& row) {
  auto offered = MaxSupportedH263LevelForProfile(profile, row);
  if (!offered) return fallback;
  // The fallback also covers a pair that has no text form.
  return webrtc::H264::ProfileLevelIdToString(*offered).value_or(fallback);
}

// With no device row the lookup yields nothing, so this becomes "640c1f".
const std::string kRTCMaxSupportedH263ProfileLevelConstrainedHigh =
    MaxSupportedProfileLevelText(webrtc::H264::kProfileConstrainedHigh, "640c1f");
const std::string kRTCMaxSupportedH263ProfileLevelConstrainedBaseline =
    MaxSupportedProfileLevelText(webrtc::H264::kProfileConstrainedBaseline, "42e01f");
// Copies a string defined above; initialization within a file follows definition order, so it must
// stay below it.
const std::string kRTCMaxSupportedH264ProfileLevelConstrainedHigh =
    kRTCMaxSupportedH263ProfileLevelConstrainedHigh;
const std::string kRTCMaxSupportedH264ProfileLevelConstrainedBaseline =
    kRTCMaxSupportedH263ProfileLevelConstrainedBaseline;

RTCH263ProfileLevelId RTCH263ProfileLevelId::initWithHexString(const std::string& hexString) {
  RTCH263ProfileLevelId id;
  // The text is kept as given even when parsing fails.
  id.hexString_ = hexString;
  if (auto parsed = webrtc::H264::ParseProfileLevelId(hexString)) {
    id.profile_ = unsigned(parsed->profile);
    id.level_ = unsigned(parsed->level);
  }
  return id;
}

RTCH263ProfileLevelId RTCH263ProfileLevelId::initWithProfile(unsigned profile, unsigned level) {
  RTCH263ProfileLevelId id;
  id.profile_ = profile;
  id.level_ = level;
  // Larger numbers are not cast to Profile; they keep their values but get empty text.
  if (profile <= webrtc::H264::kProfileHigh)
    id.hexString_ =
        webrtc::H264::ProfileLevelIdToString({Profile(profile), Level(level)}).value_or("");
  return id;
}
