#pragma once

#include <map>
#include <optional>
#include <string>

namespace webrtc::H264 {

// In the order in which a profile ranks (a higher one decodes what a lower one encodes).
enum Profile {
  kProfileConstrainedBaseline = 0,
  kProfileBaseline = 1,
  kProfileMain = 2,
  kProfileConstrainedHigh = 3,
  kProfileHigh = 4,
};

// The level_idc value of each level; level 1b has no value of its own.
enum Level {
  kLevel1_b = 0,
  kLevel1 = 10,
  kLevel1_1 = 11,
  kLevel1_2 = 12,
  kLevel1_3 = 13,
  kLevel2 = 20,
  kLevel2_1 = 21,
  kLevel2_2 = 22,
  kLevel3 = 30,
  kLevel3_1 = 31,
  kLevel3_2 = 32,
  kLevel4 = 40,
  kLevel4_1 = 41,
  kLevel4_2 = 42,
  kLevel5 = 50,
  kLevel5_1 = 51,
  kLevel5_2 = 52,
};

struct ProfileLevelId {
  Profile profile;
  Level level;
  bool operator==(const ProfileLevelId&) const = default;
};

// Reads a "profile-level-id" value (six hexadecimal digits: profile_idc, profile-iop,
// level_idc); none for a text of another form or a profile or level that does not exist.
std::optional<ProfileLevelId> ParseProfileLevelId(const std::string& text);
// The value of a description's format parameters: constrained baseline 3.1 when they name
// none, none when the one they name cannot be read.
std::optional<ProfileLevelId> ParseSdpProfileLevelId(
    const std::map<std::string, std::string>& parameters);
// Six lower-case hexadecimal digits; none for level 1b of a profile that cannot express it.
std::optional<std::string> ProfileLevelIdToString(const ProfileLevelId& id);

// Luma samples a second that a decoder of the level must handle.
int MaxSampleRatePerSecond(Level level);

}  // namespace webrtc::H264
