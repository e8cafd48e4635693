/*
 * Lays out the receive sections by walking the SSRC lists in step and numbering each section as it
 * is added, so leaving out a kind shifts the later indexes.
 */
#include "signal/rtc_subscriber_sections.h"

#include <algorithm>

#include "signal/rtc_signal_settings.h"

RtcLocalMediaKinds rtcLocalMediaKinds(const RtcSignalSettings* settings) {
  if (!settings) return {};
  return {settings->hasAudio(), settings->hasVideo()};
}

std::vector<RtcSubscriberSection> rtcSubscriberSections(RtcLocalMediaKinds kinds,
                                                        const std::vector<int64_t>& audioSsrcs,
                                                        const std::vector<int64_t>& videoSsrcs,
                                                        const std::vector<int64_t>& flexfecSsrcs) {
  using Kind = RtcSubscriberSection::Kind;
  std::vector<RtcSubscriberSection> sections;
  // The shorter list sets the number of pairs, even when one kind is off; with no pairs there is
  // no application section either.
  const size_t pairs = std::min(audioSsrcs.size(), videoSsrcs.size());
  int64_t mindex = 0;
  for (size_t j = 0; j < pairs; ++j) {
    if (kinds.audio) sections.push_back({Kind::Audio, mindex++, audioSsrcs[j], std::nullopt});
    if (kinds.video) {
      std::optional<int64_t> fec;
      if (j < flexfecSsrcs.size()) fec = flexfecSsrcs[j];
      sections.push_back({Kind::Video, mindex++, videoSsrcs[j], fec});
    }
    // With both kinds on, audio {11, 12}, video {21, 22} and FlexFEC {31} give 0 audio 11, 1 video
    // 21 with 31, 2 data, 3 audio 12, 4 video 22 without FlexFEC.
    if (j == 0) sections.push_back({Kind::Data, mindex++, 0, std::nullopt});
  }
  return sections;
}
