#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class RtcSignalSettings;

// The media kinds a session sends and pre-creates receive sections for. A session without
// settings has both, as a fresh settings object has.
struct RtcLocalMediaKinds {
  bool audio = true;
  bool video = true;
};
RtcLocalMediaKinds rtcLocalMediaKinds(const RtcSignalSettings* settings);

// One receive section that the subscriber connection creates before the data-channel join.
struct RtcSubscriberSection {
  enum class Kind { Audio, Video, Data };
  Kind kind = Kind::Data;
  int64_t mindex = 0;
  // 0 for the application section.
  int64_t ssrc = 0;
  std::optional<int64_t> flexfecSsrc;

  std::string mid() const { return std::to_string(mindex); }
};

// The subscriber's sections in the order of its descriptions, paired by index: audio j and
// video j (as the kinds allow, video with FlexFEC j when there is one), the application section
// after the first pair. The join announces exactly these and the session books their SSRCs by
// mid, so both read this one layout.
std::vector<RtcSubscriberSection> rtcSubscriberSections(RtcLocalMediaKinds kinds,
                                                        const std::vector<int64_t>& audioSsrcs,
                                                        const std::vector<int64_t>& videoSsrcs,
                                                        const std::vector<int64_t>& flexfecSsrcs);
