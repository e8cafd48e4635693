/*
 * Reads WebRTC session descriptions into facts returned as JSON, and synthesises descriptions from
 * built-in templates and server parameters. The two parse methods share parseFacts(), which stores
 * SSRCs, mids, profile levels, codec and payload type in the object. The mock methods read that
 * state back, so the publisher offer has to be parsed first for its section order and H.264 level
 * to show up in the synthesised text. Synthesis assembles template text, parses it into an SrsSdp,
 * patches address, ICE and key fields on that structure, and encodes it again.
 */
#include "native/auric_core.h"

#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include "native/core_log.h"
#include "native/sdp_templates.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"

namespace {

// The index is not checked, so ids have to be the kTpl constants that number the table.
const char* tpl(size_t id) { return kSdpTemplates[id]; }

// One value for a "%d" or "%s" of a built-in template.
struct TplArg {
  // Separate constructors let a braced list mix integers, literals and strings: going through
  // string_view would take two user-defined conversions, which C++ does not apply implicitly. The
  // text is held as a view, so the argument has to outlive the fillTemplate() call, which
  // temporaries in the same expression do.
  TplArg(int v) : isInt(true), i(v) {}                  // NOLINT(google-explicit-constructor)
  TplArg(std::string_view v) : isInt(false), s(v) {}    // NOLINT(google-explicit-constructor)
  TplArg(const char* v) : isInt(false), s(v) {}         // NOLINT(google-explicit-constructor)
  TplArg(const std::string& v) : isInt(false), s(v) {}  // NOLINT(google-explicit-constructor)
  bool isInt;
  int i = 0;
  std::string_view s;
};

// Fills the placeholders of a built-in template in order. The values are copied as data:
// nothing inside a value is ever read as a placeholder.
std::string fillTemplate(std::string_view text, std::initializer_list<TplArg> args) {
  std::string out;
  out.reserve(text.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The letter after the percent sign does not select the format; the argument's own type does,
    // so an integer may fill a "%s". A percent sign followed by anything else is copied as it
    // stands.
    if (c == '%' && i + 1 < text.size() && (text[i + 1] == 'd' || text[i + 1] == 's')) {
      // When the arguments run out, a remaining placeholder is dropped from the output. Surplus
      // arguments are ignored.
      if (next != args.end()) {
        if (next->isInt)
          out += std::to_string(next->i);
        else
          out.append(next->s);
        ++next;
      }
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// A section of a synthesised description: `head` still holds the "%d" of its mid, `tail` is
// finished text appended after it.
struct SectionTpl {
  std::string head;
  std::string tail;
  // Only the head is scanned for placeholders, so percent signs in the tail survive unchanged.
  std::string fill(int mid) const { return fillTemplate(head, {mid}) + tail; }
};

// The bound is inclusive: n = 2 gives " 0 1 2". Callers pass the number of audio and video
// sections, and the extra entry is the mid of the application section.
std::string midList(int64_t n) {
  std::string list;
  for (int64_t i = 0; i <= n; ++i) list += " " + std::to_string(i);
  return list;
}

// Accepts the text only if it is a number from first to last character; blanks, a leading plus
// sign and overflow fail. On trailing text such as "12a" the function returns false although out
// already holds 12, so out counts only after a true result.
bool readInt(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool readUInt(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Hash and algorithm of a section by its key exchange: DTLS fingerprint, else SDES crypto,
// else left as they were.
void readKeyFacts(const SrsSessionInfo& info, std::string& hash, std::string& algorithm) {
  // Both halves of a pair must be present for it to count, and DTLS wins if a section carries both
  // pairs. With SDES the hash receives the key itself and the algorithm receives the suite name.
  if (!info.fingerprint_algorithm.empty() && !info.fingerprint.empty()) {
    hash = info.fingerprint;
    algorithm = info.fingerprint_algorithm;
  } else if (!info.crypto_suite.empty() && !info.crypto_key.empty()) {
    hash = info.crypto_key;
    algorithm = info.crypto_suite;
  }
}

// Folds empty input and every parser error into -1, so callers only test for 0.
int parse_sdp(const std::string& text, SrsSdp& sdp) {
  if (text.empty()) {
    CoreLog(kCoreLogError, "input params error");
    return -1;
  }
  int ret = sdp.parse(text);
  if (ret != kSrsSuccess) {
    CoreLog(kCoreLogError, "parse failed, ret:%d", ret);
    return -1;
  }
  return 0;
}

// Returns the encoder's code; out is empty whenever that code is not kSrsSuccess.
int encode_sdp(const SrsSdp& sdp, std::string& out) {
  out.clear();
  std::ostringstream os;
  int ret = sdp.encode(os);
  if (ret == kSrsSuccess) out = os.str();
  return ret;
}

// Collects the facts of the media sections in order and stops once video, audio and application
// have each been seen; later sections are not read. If a kind repeats before that, the later
// section overwrites the earlier one. The function does not reset info, so a fact missing from
// this description keeps the value of an earlier parse.
int get_info(const SrsSdp& sdp, SdpInfo& info, std::string videoCodec, std::string audioCodec) {
  if (sdp.media.empty()) {
    CoreLog(kCoreLogError, "not found MediaDescription");
    return -1;
  }
  if (videoCodec.empty()) videoCodec = "h264";
  if (audioCodec.empty()) audioCodec = "opus";
  bool video = false, audio = false, application = false;
  for (const auto& m : sdp.media) {
    if (m.is_video()) {
      video = true;
      info.video_ice_ufrag = m.session_info.ice_ufrag;
      info.video_ice_pwd = m.session_info.ice_pwd;
      readKeyFacts(m.session_info, info.video_hash, info.video_algorithm);
      info.video_mid = m.mid;
      if (!m.ssrc_infos.empty()) info.video_ssrc = m.ssrc_infos.front().ssrc;
      // An FEC-FR group names the media SSRC first and its repair SSRC second, hence index 1. The
      // first such group ends the search even when it lists fewer than two SSRCs.
      for (const auto& g : m.ssrc_groups) {
        if (g.semantics != "FEC-FR") continue;
        if (g.ssrcs.size() >= 2) {
          info.flexfec_ssrc = g.ssrcs[1];
          CoreLog(kCoreLogInfo, "ravo flexfec ssrc:%u", info.flexfec_ssrc);
        }
        break;
      }
      std::vector<SrsMediaPayloadType> payloads = m.payloads_by_codec(videoCodec);
      // At most three payloads of the codec are recorded, in the order payloads_by_codec() returns
      // them; level() later chooses among these slots.
      for (size_t i = 0; i < payloads.size() && i < 3; ++i) {
        info.profile_level_ids[i] = read_h264_fmtp(payloads[i].fmtp).profile_level_id;
        CoreLog(kCoreLogDetail, "get_info, level_id:%s", info.profile_level_ids[i].c_str());
      }
      for (const auto& p : m.payload_types) {
        if (p.codec_name != "flexfec-03") continue;
        uint32_t pt = 0;
        // The result is not tested because pt starts at 0 and stays 0 when the text does not begin
        // with a digit or overflows.
        readUInt(p.payload_type, pt);
        info.flexfec_pt = pt;
        info.flexfec_clock_rate = static_cast<int32_t>(p.clock_rate);
        CoreLog(kCoreLogInfo, "ravo flexfec pt:%u, rate:%d", info.flexfec_pt,
                info.flexfec_clock_rate);
        break;
      }
    } else if (m.is_audio()) {
      audio = true;
      info.audio_ice_ufrag = m.session_info.ice_ufrag;
      info.audio_ice_pwd = m.session_info.ice_pwd;
      info.audio_mid = m.mid;
      readKeyFacts(m.session_info, info.audio_hash, info.audio_algorithm);
      if (!m.ssrc_infos.empty()) info.audio_ssrc = m.ssrc_infos.front().ssrc;
    } else if (m.is_application()) {
      application = true;
      info.application_mid = m.mid;
    }
    if (video && audio && application) {
      CoreLog(kCoreLogInfo, "parse succ");
      return 0;
    }
  }
  // Reached when at least one of the three kinds is absent. One of audio or video is enough, while
  // a description with just an application section fails.
  if (audio || video) {
    CoreLog(kCoreLogInfo, "parse succ");
    return 0;
  }
  CoreLog(kCoreLogInfo, "parse failed");
  return -1;
}

// The payload types are the caller's arguments, not values read from the description. The flexfec
// keys appear only for a publisher whose repair SSRC is known, so a reader has to treat them as
// optional. The text ends with a newline.
std::string factsJson(const SdpInfo& info, int32_t videoPt, int32_t audioPt, bool publisher) {
  Json::Value v(Json::objectValue);
  v["video_ssrc"] = Json::UInt(info.video_ssrc);
  v["video_pt"] = Json::Int(videoPt);
  v["video_mid"] = info.video_mid;
  v["video_hash"] = info.video_hash;
  v["video_algo"] = info.video_algorithm;
  v["video_iceUfrag"] = info.video_ice_ufrag;
  v["video_icePwd"] = info.video_ice_pwd;
  if (publisher && info.flexfec_ssrc != 0) {
    v["video_flexfec_ssrc"] = Json::UInt(info.flexfec_ssrc);
    v["video_flexfec_pt"] = Json::UInt(info.flexfec_pt);
    v["video_flexfec_clock_rate"] = Json::Int(info.flexfec_clock_rate);
  }
  v["audio_ssrc"] = Json::UInt(info.audio_ssrc);
  v["audio_pt"] = Json::Int(audioPt);
  v["audio_mid"] = info.audio_mid;
  v["audio_hash"] = info.audio_hash;
  v["audio_algo"] = info.audio_algorithm;
  v["audio_iceUfrag"] = info.audio_ice_ufrag;
  v["audio_icePwd"] = info.audio_ice_pwd;
  return platform::jsonCompact(v).value_or("{}") + "\n";
}

// Template numbers of the "m=" lines of one key exchange.
struct MLines {
  size_t audio, video, application;
};

// An unknown mode gives no value. On the way through synthesize() that cannot happen, because
// checkParams() has already refused such a mode.
std::optional<MLines> mLinesFor(const std::string& mode) {
  if (mode == "dtls") return MLines{kTplAudioMLineDtls, kTplVideoMLineDtls, kTplAppMLineDtls};
  if (mode == "sdes") return MLines{kTplAudioMLineSdes, kTplVideoMLineSdes, kTplAppMLineSdes};
  if (mode == "none") return MLines{kTplAudioMLineNone, kTplVideoMLineNone, kTplAppMLineNone};
  return std::nullopt;
}

// An empty codec name counts as h264, the one codec whose block takes the prefix and level. An
// unknown name yields an empty block, so the section then gets no codec lines from here.
std::string codecBlock(const std::string& codec, const std::string& prefix,
                       const std::string& level, const char* logTag) {
  if (codec == "h264" || codec.empty()) {
    std::string block = fillTemplate(tpl(kTplH264Block), {prefix, level});
    CoreLog(kCoreLogDetail, "%s, use h264 %s", logTag, level.c_str());
    return block;
  }
  if (codec == "h265") {
    CoreLog(kCoreLogDetail, "%s, use h265", logTag);
    return tpl(kTplH265Block);
  }
  if (codec == "h263") {
    CoreLog(kCoreLogDetail, "%s, use h263", logTag);
    return tpl(kTplH263Block);
  }
  return {};
}

// Builds the answer to the publisher's offer. The header announces the mids 0 to n, the enabled
// media sections take the first ones, and the application section comes last with mid n. With
// audio and video enabled, the header lists " 0 1 2" and the application section gets mid 2.
std::string make_publisher_answer(bool hasVideo, bool hasAudio, bool hasFec,
                                  const std::array<int32_t, 3>& pubOrder,
                                  const std::string& videoCodec, const std::string& level,
                                  int32_t videoPt, const std::string& mode) {
  CoreLog(kCoreLogDetail,
          "make_publisher_answer, hasVideo:%d, hasAudio:%d, hasFec:%d, vc:%s, level:%s, vt:%d, "
          "encrypt:%s",
          hasVideo, hasAudio, hasFec, videoCodec.c_str(), level.c_str(), videoPt, mode.c_str());
  std::optional<MLines> m = mLinesFor(mode);
  int n = (hasVideo ? 1 : 0) + (hasAudio ? 1 : 0);
  std::string text = fillTemplate(tpl(kTplPublisherHeader), {midList(n)});
  int mid = 0;
  auto audio = [&] {
    // The audio "m=" line is copied without filling, while the video line below is joined to its
    // section first, because it takes the payload type and the flexfec payload.
    if (m) text += tpl(m->audio);
    text += fillTemplate(tpl(kTplPublisherAudio), {mid++});
  };
  auto video = [&] {
    std::string head = std::string(m ? tpl(m->video) : "") + tpl(kTplPublisherVideo);
    // The argument order has to match the placeholders across both joined templates: payload type,
    // flexfec payload, then mid. Codec blocks are appended after this fill, so they do not disturb
    // the count.
    text += fillTemplate(head, {videoPt, hasFec ? tpl(kTplFlexfecPayload) : "", mid++});
    if (videoCodec == "h264" || videoCodec.empty()) {
      std::string block = fillTemplate(tpl(kTplH264Block), {tpl(kTplH264FmtpPrefix), level});
      CoreLog(kCoreLogSdp, "make_publisher_answer, use h264, level:%s :%s", level.c_str(),
              block.c_str());
      text += block;
    } else if (videoCodec == "h265") {
      CoreLog(kCoreLogSdp, "make_publisher_answer, use h265, :%s", tpl(kTplH265Block));
      text += tpl(kTplH265Block);
    } else if (videoCodec == "h263") {
      CoreLog(kCoreLogSdp, "make_publisher_answer, use h263, :%s", tpl(kTplH263Block));
      text += tpl(kTplH263Block);
    }
    if (hasFec) text += tpl(kTplFlexfecBlock);
  };
  if (hasAudio && hasVideo) {
    // An SDP answer must keep the section order of its offer. Index 0 holds the offer's video mid
    // and index 1 its audio mid: {1, 0, 2} means audio came first, so audio gets mid 0 and video
    // mid 1. Equal values put video first.
    if (pubOrder[1] < pubOrder[0]) {
      audio();
      video();
    } else {
      video();
      audio();
    }
  } else if (hasAudio) {
    audio();
  } else if (hasVideo) {
    video();
  }
  if (m) text += tpl(m->application);
  text += fillTemplate(tpl(kTplPublisherApp), {mid++});
  return text;
}

// Type 0 serves the remote offer, type 1 the local answer.
SectionTpl make_subscribe_video_sdp(int type, const std::string& section, bool hasFec,
                                    const std::string& videoCodec, const std::string& level,
                                    int32_t videoPt) {
  // Works in two stages. Here only the "m=" line is filled, with payload type and flexfec payload;
  // a "%d" on another line stays in the head until SectionTpl::fill() puts in the mid, which
  // differs for each stream. Codec, FEC and SSRC lines go to the tail, which is not scanned again.
  SectionTpl out;
  size_t start = 0;
  while (start < section.size()) {
    size_t end = section.find('\n', start);
    std::string line =
        section.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? section.size() : end + 1;
    // This test also guarantees two characters, which the back() and line[0] accesses below rely
    // on. A malformed or blank line ends the loop, and the rest of the section is left out.
    if (line.size() < 2 || line[1] != '=') {
      CoreLog(kCoreLogWarning, "invalid sdp line=%s", line.c_str());
      break;
    }
    // Dropping a carriage return before kCRLF is added gives the same line ending whichever one
    // the template used.
    if (line.back() == '\r') line.pop_back();
    if (line[0] == 'm') line = fillTemplate(line, {videoPt, hasFec ? tpl(kTplFlexfecPayload) : ""});
    out.head += line + kCRLF;
  }
  out.tail = codecBlock(videoCodec, type == 1 ? tpl(kTplH264FmtpPrefix) : "", level,
                        "make_subscribe_video_sdp");
  if (hasFec) out.tail += tpl(kTplFlexfecBlock);
  // Type 0 alone carries SSRC lines; update_ssrcs() assigns the caller's numbers once the text has
  // been parsed.
  if (type == 0)
    out.tail += tpl(hasFec ? kTplSubscriberOfferVideoSsrcFec : kTplSubscriberOfferVideoSsrc);
  CoreLog(kCoreLogSdp, "make_subscribe_video_sdp, type:%d, video:%s ", type,
          (out.head + out.tail).c_str());
  return out;
}

// Repeats the media sections for each stream but writes the application section once, after the
// first stream. Two streams with audio and video give n = 4 and the mids audio 0, video 1,
// application 2, audio 3, video 4. The count must be at least 1, or the application section would
// be missing although the header lists mid 0.
std::string make_template_offer_answer(int32_t count, bool hasVideo, bool hasAudio,
                                       const std::string& header, const SectionTpl& audio,
                                       const SectionTpl& video, const SectionTpl& application) {
  int64_t k = hasAudio && hasVideo ? 2 : (hasAudio || hasVideo ? 1 : 0);
  // Computed in 64 bits because doubling a large 32-bit count could overflow.
  int64_t n = int64_t{count} * k;
  std::string text = fillTemplate(header, {midList(n)});
  int mid = 0;
  for (int32_t j = 0; j < count; ++j) {
    if (hasAudio) text += audio.fill(mid++);
    if (hasVideo) {
      std::string v = video.fill(mid++);
      CoreLog(kCoreLogSdp, "make_template_offer_answer, video:%s", v.c_str());
      text += v;
    }
    if (j == 0) text += application.fill(mid++);
  }
  return text;
}

// Only the application "m=" line depends on the encryption mode; the audio and video templates are
// the same for every mode. Type 0 makes the video section carry SSRC lines.
std::string make_subscribe_offer(int32_t count, bool hasVideo, bool hasAudio, bool hasFec,
                                 const std::string& videoCodec, const std::string& level,
                                 int32_t videoPt, const std::string& mode) {
  size_t app = mode == "sdes"   ? kTplAppMLineSdes
               : mode == "none" ? kTplAppMLineNone
                                : kTplAppMLineDtls;
  SectionTpl video = make_subscribe_video_sdp(0, tpl(kTplSubscriberOfferVideoHead), hasFec,
                                              videoCodec, level, videoPt);
  CoreLog(kCoreLogSdp,
          "make_subscribe_offer, count:%d, video:%d, audio:%d, fec:%d, vc:%s, level:%s, "
          "new_video:%s",
          count, hasVideo, hasAudio, hasFec, videoCodec.c_str(), level.c_str(),
          (video.head + video.tail).c_str());
  return make_template_offer_answer(
      count, hasVideo, hasAudio, tpl(kTplSubscriberOfferHeader),
      SectionTpl{tpl(kTplSubscriberOfferAudio), ""}, video,
      SectionTpl{std::string(tpl(app)) + tpl(kTplSubscriberOfferApp), ""});
}

// Unlike the offer, this picks the "m=" lines of all three kinds by mode. The last branch stands
// for "dtls", since synthesize() lets no other name through.
std::string make_subscribe_answer(int32_t count, bool hasVideo, bool hasAudio, bool hasFec,
                                  const std::string& videoCodec, const std::string& level,
                                  int32_t videoPt, const std::string& mode) {
  MLines m = mode == "sdes"   ? MLines{kTplAudioMLineSdes, kTplVideoMLineSdes, kTplAppMLineSdes}
             : mode == "none" ? MLines{kTplAudioMLineNone, kTplVideoMLineNone, kTplAppMLineNone}
                              : MLines{kTplAudioMLineDtls, kTplVideoMLineDtls, kTplAppMLineDtls};
  SectionTpl video =
      make_subscribe_video_sdp(1, std::string(tpl(m.video)) + tpl(kTplSubscriberAnswerVideo),
                               hasFec, videoCodec, level, videoPt);
  CoreLog(kCoreLogSdp,
          "make_subscribe_answer, count:%d, video:%d, audio:%d, fec:%d, vc:%s, level:%s, "
          "new_video:%s",
          count, hasVideo, hasAudio, hasFec, videoCodec.c_str(), level.c_str(),
          (video.head + video.tail).c_str());
  return make_template_offer_answer(
      count, hasVideo, hasAudio, tpl(kTplSubscriberAnswerHeader),
      SectionTpl{std::string(tpl(m.audio)) + tpl(kTplSubscriberAnswerAudio), ""}, video,
      SectionTpl{std::string(tpl(m.application)) + tpl(kTplSubscriberAnswerApp), ""});
}

// Gives every section the same credentials. The password is masked in the log, while the user
// fragment is written in full.
void update_ice_info(SrsSdp& sdp, const std::string& pwd, const std::string& ufrag) {
  for (auto& m : sdp.media) {
    m.session_info.ice_pwd = pwd;
    m.session_info.ice_ufrag = ufrag;
    CoreLog(kCoreLogInfo, "update_ice_info type:%s, pwd:%s, ufrag:%s", m.media_type.c_str(),
            platform::log::maskSecret(pwd).c_str(), ufrag.c_str());
  }
}

// Leaves fingerprint_algorithm as the template text set it, so the fingerprint passed in has to
// belong to that algorithm.
void update_dtls_info(SrsSdp& sdp, const std::string& role, const std::string& fingerprint) {
  for (auto& m : sdp.media) {
    m.session_info.setup = role;
    m.session_info.fingerprint = fingerprint;
  }
  CoreLog(kCoreLogDetail, "update_dtls_info, size:%d, %s", static_cast<int>(sdp.media.size()),
          fingerprint.c_str());
}

// Clears the DTLS fields as well as setting the crypto pair, so that a section describes one key
// exchange only. readKeyFacts() would otherwise prefer a leftover fingerprint.
void update_sdes_info(SrsSdp& sdp, const std::string& key) {
  for (auto& m : sdp.media) {
    m.session_info.setup.clear();
    m.session_info.fingerprint_algorithm.clear();
    m.session_info.fingerprint.clear();
    m.session_info.crypto_suite = "AES_CM_128_HMAC_SHA1_80";
    m.session_info.crypto_key = key;
  }
  CoreLog(kCoreLogDetail, "update_sdes_info, size:%d, %s", static_cast<int>(sdp.media.size()),
          platform::log::maskSecret(key).c_str());
}

void update_none_info(SrsSdp& sdp) {
  for (auto& m : sdp.media) {
    m.session_info.setup.clear();
    m.session_info.fingerprint_algorithm.clear();
    m.session_info.fingerprint.clear();
  }
  CoreLog(kCoreLogDetail, "update_none_info, size:%d", static_cast<int>(sdp.media.size()));
}

// Audio and video sections alternate, so each kind has its own counter: the nth section of a kind
// takes the nth number of its list. With video {10, 20} and flexfec {11}, the first video section
// gets the pair 10 and 11, the second gets 20 alone. Sections beyond the end of their list keep
// what the template gave them.
void update_ssrcs(SrsSdp& sdp, const std::vector<uint32_t>& audio,
                  const std::vector<uint32_t>& video, const std::vector<uint32_t>& flexfec) {
  size_t a = 0, v = 0;
  for (auto& m : sdp.media) {
    if (m.is_audio() && a < audio.size()) {
      m.assign_ssrc(audio[a++]);
    } else if (m.is_video() && v < video.size()) {
      if (v >= flexfec.size())
        m.assign_ssrc(video[v]);
      else
        m.assign_ssrc_pair(video[v], flexfec[v]);
      ++v;
    }
  }
}

// Pairs by position like update_ssrcs(), and stops at the end of the shorter list, so video
// sections without a repair SSRC are not touched.
void update_flexfec_ssrcs(SrsSdp& sdp, const std::vector<uint32_t>& video,
                          const std::vector<uint32_t>& flexfec) {
  size_t j = 0;
  for (auto& m : sdp.media) {
    if (!m.is_video()) continue;
    if (j >= video.size() || j >= flexfec.size()) break;
    m.update_flexfec_ssrc(video[j], flexfec[j]);
    ++j;
  }
}

// A value that goes into one SDP line: no blanks, no control characters, so that it can
// neither split its line nor start a new one.
bool isLineSafe(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. An empty value passes.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

bool isIPv4(const std::string& ip) {
  in_addr addr{};
  // inet_pton() reads up to the first zero byte, so a valid address followed by a zero byte and
  // more text would be accepted without the second test. Host names and IPv6 addresses fail.
  return inet_pton(AF_INET, ip.c_str(), &addr) == 1 && ip.find('\0') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

AuricCore::AuricCore(std::string encrypt, bool enableHighProfile)
    : enableHighProfile_(enableHighProfile), encryptMode_(std::move(encrypt)) {}

std::string AuricCore::gitCommitId() { return "master_09757d8"; }

void AuricCore::setLogLevel(int64_t n) {
  // A mathematical modulo, so that negative levels shift by 0 to 31 as well.
  int64_t shift = ((n % 32) + 32) % 32;
  // The threshold is a single bit: level 3 gives 8, and level 33 gives 2, the same as level 1. The
  // shift is done unsigned because level 31 reaches the sign bit of int32_t.
  setCoreLogThreshold(static_cast<int32_t>(static_cast<uint32_t>(1) << shift));
}

// Takes the list by value because it sorts it. With prefer set, the built-in preferred id wins if
// it is listed; otherwise the smallest string does, so {"640c1f", "42e01f"} gives "42e01f". The
// comparison is by characters and case-sensitive. An empty list gives an empty string.
std::string AuricCore::pick_profile_level_id(std::vector<std::string> ids, bool prefer) {
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  if (prefer) {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      if (*it == tpl(kTplPreferredProfileLevelId)) return *it;
  }
  return ids.front();
}

std::string AuricCore::level() const {
  std::vector<std::string> ids;
  // Unused slots must be skipped: an empty string sorts before every id and would be picked.
  for (const auto& id : _pub_sdp.profile_level_ids)
    if (!id.empty()) ids.push_back(id);
  return pick_profile_level_id(ids, !enableHighProfile_);
}

std::optional<std::string> AuricCore::parsePublisherOfferSdp(const std::string& sdp,
                                                             const std::string& videoCodec,
                                                             const std::string& audioCodec,
                                                             int32_t videoPt, int32_t audioPt) {
  return parseFacts(sdp, videoCodec, audioCodec, videoPt, audioPt, true);
}

std::optional<std::string> AuricCore::parseSubscriberAnswerSdp(const std::string& sdp,
                                                               const std::string& videoCodec,
                                                               const std::string& audioCodec,
                                                               int32_t videoPt, int32_t audioPt) {
  return parseFacts(sdp, videoCodec, audioCodec, videoPt, audioPt, false);
}

// Common path of both parse methods; the publisher flag selects the stored SdpInfo, the log tag,
// the flexfec keys and whether the section order is recorded. Returns no value when the text does
// not parse or holds neither audio nor video.
std::optional<std::string> AuricCore::parseFacts(const std::string& text,
                                                 const std::string& videoCodec,
                                                 const std::string& audioCodec, int32_t videoPt,
                                                 int32_t audioPt, bool publisher) {
  const char* tag = publisher ? "nativeParsePublisherOfferSdp" : "nativeParseSubscriberAnswerSdp";
  SrsSdp sdp;
  if (parse_sdp(text, sdp) != 0) {
    CoreLog(kCoreLogInfo, "%s, parse fail", tag);
    return std::nullopt;
  }
  SdpInfo& info = publisher ? _pub_sdp : _sub_sdp;
  if (get_info(sdp, info, videoCodec, audioCodec) != 0) {
    CoreLog(kCoreLogInfo, "%s, get_info fail", tag);
    return std::nullopt;
  }
  // The first non-empty codec name is kept for the life of the object, together with the payload
  // type from the same call, whichever side was parsed. After "h264" with 96, a later "h265" with
  // 98 changes only the returned JSON; synthesis still uses h264 and 96.
  if (audioCodec_.empty()) {
    audioCodec_ = audioCodec;
    audioPt_ = audioPt;
  }
  if (videoCodec_.empty()) {
    videoCodec_ = videoCodec;
    videoPt_ = videoPt;
  }
  if (publisher) {
    int32_t v = 0;
    // Mids are compared as numbers later, so a mid that is not a plain integer leaves its slot
    // unchanged. Mids "1" for video, "0" for audio and "2" for application give {1, 0, 2}.
    if (!info.video_mid.empty() && readInt(info.video_mid, v)) pubOrder_[0] = v;
    if (!info.audio_mid.empty() && readInt(info.audio_mid, v)) pubOrder_[1] = v;
    if (!info.application_mid.empty() && readInt(info.application_mid, v)) pubOrder_[2] = v;
  }
  return factsJson(info, videoPt, audioPt, publisher);
}

namespace {

// A description built from unusable server parameters would be broken: refuse it instead.
bool checkParams(const char* method, const SyntheSdpParams& params, const std::string& mode) {
  if (!params.ip || !isIPv4(*params.ip)) {
    CoreLog(kCoreLogError, "%s, invalid server address:%s", method,
            params.ip ? params.ip->c_str() : "(null)");
    return false;
  }
  // Checking the range here also makes the later narrowing of the port to int lossless.
  if (params.port < 1 || params.port > 65535) {
    CoreLog(kCoreLogError, "%s, invalid server port:%lld", method,
            static_cast<long long>(params.port));
    return false;
  }
  // These values are checked in every mode, even where the mode does not use them. The fingerprint
  // field doubles as the SDES key, so this covers the key too. Empty values pass.
  if (!isLineSafe(params.iceUfrag) || !isLineSafe(params.icePwd) || !isLineSafe(params.dtlsRole) ||
      !isLineSafe(params.fingerprint)) {
    CoreLog(kCoreLogError, "%s, invalid server parameters", method);
    return false;
  }
  // The template builders rely on this: the subscriber ones treat any name other than "sdes" and
  // "none" as "dtls".
  if (mode != "dtls" && mode != "sdes" && mode != "none") {
    CoreLog(kCoreLogError, "%s, unknown encrypt mode:%s", method, mode.c_str());
    return false;
  }
  return true;
}

// A subscriber description without any stream would have no media section to subscribe to.
bool checkStreamCount(const char* method, int32_t count) {
  if (count >= 1) return true;
  CoreLog(kCoreLogError, "%s, invalid stream count:%d", method, count);
  return false;
}

// What a synthesis is asked for; the stream count only where given.
void logAsk(const char* method, bool audio, bool video, bool fec,
            std::optional<int32_t> count = std::nullopt) {
  if (count) {
    CoreLog(kCoreLogDetail, "%s, hasAudio:%d, hasVideo:%d, hasFec:%d, count:%d", method, audio,
            video, fec, *count);
  } else {
    CoreLog(kCoreLogDetail, "%s, hasAudio:%d, hasVideo:%d, hasFec:%d", method, audio, video, fec);
  }
}

}  // namespace

// Shared sequence of the three mock methods. The text comes from a callback so that nothing is
// built before the parameters have passed. Refused parameters and template text that does not
// parse both give no value.
std::optional<std::string> AuricCore::synthesize(const char* method, const SyntheSdpParams& params,
                                                 const std::function<std::string()>& makeText,
                                                 const std::function<void(SrsSdp&)>& adjust,
                                                 bool logResult) const {
  if (!checkParams(method, params, encryptMode_)) return std::nullopt;
  SrsSdp sdp;
  if (parse_sdp(makeText(), sdp) != 0) {
    if (std::string_view(method) == "mockPublisherAnswerSdp")
      CoreLog(kCoreLogInfo, "nativeMockPublisherAnswerSdp, parse fail");
    return std::nullopt;
  }
  // Patching starts from the parsed structure, so server values are set as fields and never pass
  // through the template placeholders.
  sdp.update_ip_port(*params.ip, static_cast<int>(params.port));
  update_ice_info(sdp, params.icePwd, params.iceUfrag);
  if (encryptMode_ == "dtls") {
    update_dtls_info(sdp, params.dtlsRole, params.fingerprint);
  } else if (encryptMode_ == "sdes") {
    update_sdes_info(sdp, params.fingerprint);
  } else if (encryptMode_ == "none") {
    update_none_info(sdp);
  }
  // Runs last, on the fully patched description. The test is needed because calling an empty
  // std::function throws.
  if (adjust) adjust(sdp);
  std::string out;
  encode_sdp(sdp, out);
  if (logResult) CoreLog(kCoreLogSdp, "%s, result:%s", method, out.c_str());
  return out;
}

std::optional<std::string> AuricCore::mockPublisherAnswerSdp(const SyntheSdpParams& params,
                                                             bool enableAudio, bool enableVideo,
                                                             bool enableFlexfec) const {
  logAsk("mockPublisherAnswerSdp", enableAudio, enableVideo, enableFlexfec);
  // The callback captures by reference, which holds because synthesize() calls it before
  // returning. Section order and level come from the last parsed publisher offer, codec and
  // payload type from the first parse that named a codec.
  return synthesize("mockPublisherAnswerSdp", params, [&] {
    return make_publisher_answer(enableVideo, enableAudio, enableFlexfec, pubOrder_, videoCodec_,
                                 level(), videoPt_, encryptMode_);
  });
}

std::optional<std::string> AuricCore::mockSubscriberAnswerSdp(
    const SyntheSdpParams& params, const std::vector<uint32_t>& audioSsrcs,
    const std::vector<uint32_t>& videoSsrcs, const std::vector<uint32_t>& flexfecSsrcs,
    bool enableAudio, bool enableVideo, bool enableFlexfec, int32_t streamCount) const {
  logAsk("mockSubscriberAnswerSdp", enableAudio, enableVideo, enableFlexfec, streamCount);
  if (!checkStreamCount("mockSubscriberAnswerSdp", streamCount)) return std::nullopt;
  // Despite the method's name the text comes from the offer templates, which carry the SSRC lines
  // that setSsrcs then renumbers.
  auto makeText = [&] {
    return make_subscribe_offer(streamCount, enableVideo, enableAudio, enableFlexfec, videoCodec_,
                                level(), videoPt_, encryptMode_);
  };
  auto setSsrcs = [&](SrsSdp& sdp) {
    // A static empty list lets the reference below bind to either choice without a copy. With
    // flexfec disabled the caller's repair SSRCs are thus ignored, and video sections get a single
    // SSRC.
    static const std::vector<uint32_t> kNone;
    const std::vector<uint32_t>& flexfec = enableFlexfec ? flexfecSsrcs : kNone;
    update_ssrcs(sdp, audioSsrcs, videoSsrcs, flexfec);
    // Has to follow update_ssrcs(), which puts the video SSRCs in place that this call pairs with
    // their repair SSRCs.
    if (!flexfec.empty()) update_flexfec_ssrcs(sdp, videoSsrcs, flexfec);
  };
  return synthesize("mockSubscriberAnswerSdp", params, makeText, setSsrcs);
}

std::optional<std::string> AuricCore::mockSubscriberOfferSdp(const SyntheSdpParams& params,
                                                             bool enableAudio, bool enableVideo,
                                                             bool enableFlexfec,
                                                             int32_t streamCount) const {
  logAsk("mockSubscriberOfferSdp", enableAudio, enableVideo, enableFlexfec);
  if (!checkStreamCount("mockSubscriberOfferSdp", streamCount)) return std::nullopt;
  // The counterpart of mockSubscriberAnswerSdp(): here the answer templates are used. They get no
  // SSRC lines in the video section, so no adjust step is passed, and the finished text is not
  // logged.
  auto makeText = [&] {
    return make_subscribe_answer(streamCount, enableVideo, enableAudio, enableFlexfec, videoCodec_,
                                 level(), videoPt_, encryptMode_);
  };
  return synthesize("mockSubscriberOfferSdp", params, makeText, {}, false);
}
