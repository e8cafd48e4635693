#pragma once

#include <cstddef>

// The built-in description texts from which the synthesis core builds the server side's
// descriptions. "%s" and "%d" are filled by the core's template assembly; addresses, ICE
// credentials, fingerprints, SSRCs and DTLS roles in them are placeholders that the core
// overwrites after parsing.
constexpr size_t kSdpTemplateCount = 30;
extern const char* const kSdpTemplates[kSdpTemplateCount];

// Template numbers by role.
enum SdpTemplateId : size_t {
  kTplPublisherHeader = 0,
  kTplVideoMLineDtls = 1,
  kTplVideoMLineSdes = 2,
  kTplVideoMLineNone = 3,
  kTplAudioMLineDtls = 4,
  kTplAudioMLineSdes = 5,
  kTplAudioMLineNone = 6,
  kTplAppMLineDtls = 7,
  kTplAppMLineSdes = 8,
  kTplAppMLineNone = 9,
  kTplPublisherVideo = 10,
  kTplH264FmtpPrefix = 11,
  kTplH264Block = 12,
  kTplH265Block = 13,
  kTplH263Block = 14,
  kTplPublisherAudio = 15,
  kTplPublisherApp = 16,
  kTplSubscriberAnswerHeader = 17,
  kTplSubscriberAnswerAudio = 18,
  kTplSubscriberAnswerVideo = 19,
  kTplSubscriberAnswerApp = 20,
  kTplSubscriberOfferHeader = 21,
  kTplSubscriberOfferAudio = 22,
  kTplSubscriberOfferVideoHead = 23,
  kTplSubscriberOfferVideoSsrc = 24,
  kTplSubscriberOfferVideoSsrcFec = 25,
  kTplSubscriberOfferApp = 26,
  kTplFlexfecBlock = 27,
  kTplFlexfecPayload = 28,
  kTplPreferredProfileLevelId = 29,
};
