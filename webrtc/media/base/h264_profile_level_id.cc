/*
 * Converts between the six-digit profile-level-id text and a profile with a level, and gives the
 * decoding rate of a level. Parsing splits the number into three bytes, settles the level first
 * and then looks the first two bytes up in a pattern table. Writing goes the other way with one
 * fixed prefix for each profile, so many texts read as the same profile but only one form is
 * written. Level 1b needs its own path both ways, since a constraint bit and not the level byte
 * tells it from level 1.1.
 */
#include "webrtc/media/base/h264_profile_level_id.h"

#include <array>
#include <cstdint>

namespace webrtc::H264 {
namespace {

// profile-iop bits, most significant first: constraint_set0 to constraint_set5, then two
// reserved zero bits.
constexpr uint8_t kSet0 = 0x80, kSet1 = 0x40, kSet3 = 0x10;

// A profile_idc with a profile-iop pattern: `mask` selects the bits that must equal `value`.
struct ProfilePattern {
  uint8_t profileIdc;
  // A clear mask bit is ignored. For 0x42 the mask 0x4f leaves set0, set2 and set3 free, so set1
  // alone separates constrained baseline from baseline while the four low bits must be zero.
  // Patterns that share a profile_idc exclude each other, so their order does not matter; a new
  // one should keep that.
  uint8_t mask;
  uint8_t value;
  Profile profile;
};

// Constrained baseline is signalled by the flag that keeps a baseline, main or extended
// stream inside what a baseline decoder handles; constrained high by set4 and set5 together.
constexpr std::array<ProfilePattern, 8> kPatterns{{
    {0x42, 0x4f, 0x40, kProfileConstrainedBaseline},
    {0x4d, 0x8f, 0x80, kProfileConstrainedBaseline},
    {0x58, 0xcf, 0xc0, kProfileConstrainedBaseline},
    {0x42, 0x4f, 0x00, kProfileBaseline},
    {0x58, 0xcf, 0x80, kProfileBaseline},
    {0x4d, 0xaf, 0x00, kProfileMain},
    {0x64, 0xff, 0x00, kProfileHigh},
    {0x64, 0xff, 0x0c, kProfileConstrainedHigh},
}};

// Guards the cast to Level in ParseProfileLevelId. kLevel1_b is not listed because its value 0 is
// no level_idc, so a text ending in "00" is rejected.
bool isLevel(int idc) {
  switch (idc) {
    case kLevel1:
    case kLevel1_1:
    case kLevel1_2:
    case kLevel1_3:
    case kLevel2:
    case kLevel2_1:
    case kLevel2_2:
    case kLevel3:
    case kLevel3_1:
    case kLevel3_2:
    case kLevel4:
    case kLevel4_1:
    case kLevel4_2:
    case kLevel5:
    case kLevel5_1:
    case kLevel5_2:
      return true;
    default:
      return false;
  }
}

std::optional<uint32_t> hexValue(const std::string& text) {
  // Exactly six digits fill 24 bits, so the shifts below cannot overflow, and a "0x" prefix fails
  // on its 'x'.
  if (text.size() != 6) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | uint32_t(digit);
  }
  return value;
}

std::string hexByte(int value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[(value >> 4) & 0xf], kDigits[value & 0xf]};
}

}  // namespace

std::optional<ProfileLevelId> ParseProfileLevelId(const std::string& text) {
  auto value = hexValue(text);
  if (!value) return std::nullopt;
  const uint8_t profileIdc = uint8_t(*value >> 16);
  const uint8_t iop = uint8_t(*value >> 8);
  const int levelIdc = int(*value & 0xff);
  // "42100b" has level byte 11 and set3 (0x10) in its middle byte, so it is level 1b; "42e00b" has
  // the same level byte with set3 clear and is level 1.1.
  Level level;
  // Level 1b is level_idc 11 with constraint_set3 in the profiles below high.
  if (levelIdc == kLevel1_1 && (iop & kSet3) && profileIdc != 0x64)
    level = kLevel1_b;
  else if (isLevel(levelIdc))
    level = Level(levelIdc);
  else
    return std::nullopt;
  // For "42e01f" the middle byte 0xe0 masked with 0x4f is 0x40, which selects constrained
  // baseline, and 0x1f is level 3.1. High compares all eight bits, so "640c1f" is constrained high
  // and any middle byte other than 0x00 or 0x0c finds no pattern.
  for (const auto& pattern : kPatterns)
    if (pattern.profileIdc == profileIdc && (iop & pattern.mask) == pattern.value)
      return ProfileLevelId{pattern.profile, level};
  return std::nullopt;
}

std::optional<ProfileLevelId> ParseSdpProfileLevelId(
    const std::map<std::string, std::string>& parameters) {
  auto it = parameters.find("profile-level-id");
  if (it == parameters.end()) return ProfileLevelId{kProfileConstrainedBaseline, kLevel3_1};
  return ParseProfileLevelId(it->second);
}

std::optional<std::string> ProfileLevelIdToString(const ProfileLevelId& id) {
  // Level 1b has to leave before hexByte, which would write its value 0 as "00", a level the
  // parser refuses. These texts carry level byte 0x0b with set3 on, and the parser reads them back
  // as 1b.
  if (id.level == kLevel1_b) {
    switch (id.profile) {
      case kProfileConstrainedBaseline:
        return "42f00b";
      case kProfileBaseline:
        return "42100b";
      case kProfileMain:
        return "4d100b";
      default:
        return std::nullopt;
    }
  }
  const char* prefix = "";
  switch (id.profile) {
    case kProfileConstrainedBaseline:
      prefix = "42e0";
      break;
    case kProfileBaseline:
      prefix = "4200";
      break;
    case kProfileMain:
      prefix = "4d00";
      break;
    case kProfileConstrainedHigh:
      prefix = "640c";
      break;
    case kProfileHigh:
      prefix = "6400";
      break;
  }
  return prefix + hexByte(id.level);
}

// Level 3.1 gives 108000 * 256 = 27648000 samples, exactly 1280x720 at 30 frames a second. The
// largest product, 530841600 for level 5.2, still fits an int; a value that is no enumerator gives
// 0.
int MaxSampleRatePerSecond(Level level) {
  // Macroblocks a second by level (the H.264 level limits), 256 luma samples each.
  int macroblocks = 0;
  switch (level) {
    case kLevel1_b:
    case kLevel1:
      macroblocks = 1485;
      break;
    case kLevel1_1:
      macroblocks = 3000;
      break;
    case kLevel1_2:
      macroblocks = 6000;
      break;
    case kLevel1_3:
    case kLevel2:
      macroblocks = 11880;
      break;
    case kLevel2_1:
      macroblocks = 19800;
      break;
    case kLevel2_2:
      macroblocks = 20250;
      break;
    case kLevel3:
      macroblocks = 40500;
      break;
    case kLevel3_1:
      macroblocks = 108000;
      break;
    case kLevel3_2:
      macroblocks = 216000;
      break;
    case kLevel4:
    case kLevel4_1:
      macroblocks = 245760;
      break;
    case kLevel4_2:
      macroblocks = 522240;
      break;
    case kLevel5:
      macroblocks = 589824;
      break;
    case kLevel5_1:
      macroblocks = 983040;
      break;
    case kLevel5_2:
      macroblocks = 2073600;
      break;
  }
  return macroblocks * 256;
}

}  // namespace webrtc::H264
