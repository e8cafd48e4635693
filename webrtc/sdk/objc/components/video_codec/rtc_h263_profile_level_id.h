#pragma once

#include <optional>
#include <string>

#include "webrtc/media/base/h264_profile_level_id.h"

// The highest profile and level the running device encodes, from the table of known devices.
// None for a device the table does not know, which on this platform is every device: the
// table lists phone and tablet models only.
std::optional<webrtc::H264::ProfileLevelId> maxSupportedH263Profile();

// The level to offer with `profile`: the device row's level when its profile ranks at least as
// high as `profile`; none without a row or below it.
std::optional<webrtc::H264::ProfileLevelId> MaxSupportedH263LevelForProfile(
    webrtc::H264::Profile profile,
    const std::optional<webrtc::H264::ProfileLevelId>& deviceRow = maxSupportedH263Profile());

// The "profile-level-id" text a codec info offers for `profile`, `fallback` when the device
// offers none.
std::string MaxSupportedProfileLevelText(
    webrtc::H264::Profile profile, const std::string& fallback,
    const std::optional<webrtc::H264::ProfileLevelId>& row = maxSupportedH263Profile());

// Computed once when the process starts. The H.264 texts come from the same device table.
extern const std::string kRTCMaxSupportedH263ProfileLevelConstrainedHigh;
extern const std::string kRTCMaxSupportedH263ProfileLevelConstrainedBaseline;
extern const std::string kRTCMaxSupportedH264ProfileLevelConstrainedHigh;
extern const std::string kRTCMaxSupportedH264ProfileLevelConstrainedBaseline;

// A profile and level in the H.264 profile-level-id form, as the H.263 codec infos use it.
class RTCH263ProfileLevelId {
 public:
  // Parses the text; profile and level stay 0 when it cannot be read.
  static RTCH263ProfileLevelId initWithHexString(const std::string& hexString);
  // The text of the pair, or empty text when the pair has none.
  static RTCH263ProfileLevelId initWithProfile(unsigned profile, unsigned level);

  unsigned profile() const { return profile_; }
  unsigned level() const { return level_; }
  const std::string& hexString() const { return hexString_; }

 private:
  unsigned profile_ = 0;
  unsigned level_ = 0;
  std::string hexString_;
};
