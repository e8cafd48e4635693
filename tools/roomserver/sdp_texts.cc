/*
 * Turns a client's offer into a list of sections and writes the server's SDP texts, answers and
 * offers, from plain values. parseSections cuts the offer at its m= lines and then takes the video
 * codec choice from the shared SDP reader; publisherAnswer replays that list section by section,
 * while subscriberOffer works from sections the caller has built. Both collect their lines in a
 * Writer and take ICE, fingerprint and key values from an Endpoint. Nothing is kept between calls
 * except the state of the random generator that the caller passes in.
 */
#include "tools/roomserver/sdp_texts.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "webrtc/rtc_base/ascii_case.h"

namespace roomserver::sdp {
namespace {

// 64 characters, so each one drawn carries 6 bits. They are also the base64 digits, which lets
// makeEndpoint draw its SDES key from the same set.
constexpr std::string_view kIceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// Strips both characters, so that texts with CRLF and with bare LF line ends read the same; the
// view still points into the caller's text.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Runs of spaces give no empty words, and trailing spaces leave start at the end of the text,
    // where nothing is added.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Default protocol of a section for the given protection.
std::string protocolFor(std::string_view type, Encryption encryption) {
  // Data sections have no SRTP profile: without DTLS, SDES and no encryption both give plain SCTP.
  if (type == "data") return encryption == Encryption::Dtls ? "UDP/DTLS/SCTP" : "SCTP";
  switch (encryption) {
    case Encryption::Dtls:
      return "UDP/TLS/RTP/SAVPF";
    case Encryption::Sdes:
      return "RTP/SAVPF";
    case Encryption::None:
      return "RTP/AVPF";
  }
  // Reached only by a value outside the enumerators; it falls back to the DTLS profile.
  return "UDP/TLS/RTP/SAVPF";
}

class Writer {
 public:
  void line(std::string_view text) {
    out_.append(text);
    out_.append("\r\n");
  }
  // Writes the ICE credentials for every kind of protection, but fingerprint and setup role only
  // for DTLS, since SDES and plain RTP have no handshake for them to describe.
  void transport(const Endpoint& endpoint, std::string_view setupRole, bool withFingerprint) {
    line("a=ice-ufrag:" + endpoint.iceUfrag);
    line("a=ice-pwd:" + endpoint.icePwd);
    line("a=ice-options:trickle");
    if (withFingerprint) {
      line("a=fingerprint:" + endpoint.fingerprint);
      line(std::string("a=setup:") + std::string(setupRole));
    }
  }
  void candidates(const Endpoint& endpoint) {
    for (const auto& candidate : endpoint.candidates) line("a=candidate:" + candidate);
    // The list above is complete, so the peer need not wait for more candidates although the
    // section announces trickle.
    line("a=end-of-candidates");
  }
  void crypto(const Endpoint& endpoint) {
    line("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + endpoint.sdesKey);
  }
  // Opus has the fixed payload type 111 here. Both writers also put 111 literally in their audio
  // m= lines, so the number has to change in all these places together.
  void audioCodec() {
    line("a=rtpmap:111 opus/48000/2");
    line("a=rtcp-fb:111 transport-cc");
    line("a=rtcp-fb:111 nack");
    line("a=fmtp:111 minptime=10;useinbandfec=1");
  }
  // H.264 under `payloadType`, and its retransmissions when `rtxPayloadType` names a format for
  // them; H.263 goes without retransmissions.
  void videoCodec(VideoCodec codec, int payloadType, std::optional<int> rtxPayloadType) {
    const std::string pt = std::to_string(payloadType);
    line("a=rtpmap:" + pt + (codec == VideoCodec::H263 ? " H263/90000" : " H264/90000"));
    for (const char* feedback : {"transport-cc", "ccm fir", "goog-remb", "nack", "nack pli"})
      line("a=rtcp-fb:" + pt + " " + feedback);
    // What follows is H.264's alone: the format parameters and the rtx format that points back to
    // it.
    if (codec == VideoCodec::H263) return;
    line("a=fmtp:" + pt +
         " level-asymmetry-allowed=1;profile-level-id=42e01f;packetization-mode=1");
    if (!rtxPayloadType) return;
    const std::string rtx = std::to_string(*rtxPayloadType);
    line("a=rtpmap:" + rtx + " rtx/90000");
    line("a=fmtp:" + rtx + " apt=" + pt);
  }
  // Moves the text out, so a writer is done after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// The m= line formats of a video section: the codec's, then H.264's retransmissions if any.
std::string videoFormats(VideoCodec codec, int payloadType, std::optional<int> rtxPayloadType) {
  std::string formats = std::to_string(payloadType);
  if (codec == VideoCodec::H264 && rtxPayloadType) formats += " " + std::to_string(*rtxPayloadType);
  return formats;
}

// The payload type of a video codec in the server's own offers.
int offeredPayloadType(VideoCodec codec) {
  return codec == VideoCodec::H263 ? kH263PayloadType : kH264PayloadType;
}

std::string bundleLine(const std::vector<std::string>& mids) {
  std::string text = "a=group:BUNDLE";
  for (const auto& mid : mids) text += " " + mid;
  return text;
}

// RTP payload types have seven bits: a format outside them names no codec.
std::optional<int> payloadTypeOf(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "96" gives 96, while "96x", "128", "-1" and an empty text
  // give nothing.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 127)
    return std::nullopt;
  return value;
}

// Whether an rtx format's parameters ("apt=96", among others split by ';') name `payloadType` as
// the one it retransmits.
bool retransmits(std::string_view fmtp, int payloadType) {
  while (!fmtp.empty()) {
    std::string_view parameter = fmtp.substr(0, fmtp.find(';'));
    // Steps over the parameter and its ';'. The last one has no ';', so min keeps the step within
    // the text. With "x=1;apt=96" the first round removes four characters and the second sees
    // "apt=96".
    fmtp.remove_prefix(std::min(fmtp.size(), parameter.size() + 1));
    while (!parameter.empty() && parameter.front() == ' ') parameter.remove_prefix(1);
    // The first apt parameter decides; an unreadable number is an empty optional, which equals no
    // payload type.
    if (parameter.starts_with("apt=")) return payloadTypeOf(parameter.substr(4)) == payloadType;
  }
  return false;
}

// The video codec of a section: the first of H.264 and H.263 in the m= line's order of formats,
// and for H.264 the first listed rtx format that retransmits it. A section that lists neither
// keeps the defaults.
void chooseVideoCodec(const platform::rtc::SdpMedia& media, OfferSection& section) {
  // Null for a format that is no payload type or that the section does not describe; callers skip
  // those.
  auto listedCodec = [&](const std::string& format) {
    auto pt = payloadTypeOf(format);
    return pt ? media.codec(*pt) : nullptr;
  };
  for (const auto& format : media.formats) {
    const platform::rtc::SdpCodec* codec = listedCodec(format);
    if (!codec) continue;
    const bool h264 = webrtc::EqualsIgnoringAsciiCase(codec->name, "H264");
    if (!h264 && !webrtc::EqualsIgnoringAsciiCase(codec->name, "H263")) continue;
    section.videoCodec = h264 ? VideoCodec::H264 : VideoCodec::H263;
    section.videoPayloadType = codec->payloadType;
    // Clears the default first, so that H.263, or H.264 without a matching rtx format, ends with
    // no retransmission type.
    section.videoRtxPayloadType.reset();
    if (!h264) return;
    // Searches all formats again from the start, since the rtx format may stand before its codec.
    // For formats "96 97 98 99" with 96 VP8, 97 rtx for 96, 98 H264 and 99 rtx for 98, the result
    // is 98 and 99.
    for (const auto& other : media.formats) {
      const platform::rtc::SdpCodec* rtx = listedCodec(other);
      if (rtx && webrtc::EqualsIgnoringAsciiCase(rtx->name, "rtx") &&
          retransmits(rtx->fmtp, codec->payloadType)) {
        section.videoRtxPayloadType = rtx->payloadType;
        return;
      }
    }
    return;
  }
}

}  // namespace

const char* videoCodecName(VideoCodec codec) { return codec == VideoCodec::H263 ? "h263" : "h264"; }

Encryption encryptionFromName(std::string_view name) {
  if (name == "sdes") return Encryption::Sdes;
  if (name == "none") return Encryption::None;
  // Any other name, the empty one too, means DTLS; the comparison is case-sensitive.
  return Encryption::Dtls;
}

std::string randomIceString(std::mt19937_64& random, size_t length) {
  // The distribution includes its upper bound, hence the size less one.
  std::uniform_int_distribution<size_t> pick(0, kIceAlphabet.size() - 1);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(kIceAlphabet[pick(random)]);
  return text;
}

// Draws in a fixed order: ufrag, password, fingerprint, key. With a seeded generator, reordering
// these steps changes the values that come out.
Endpoint makeEndpoint(std::mt19937_64& random) {
  Endpoint endpoint;
  // ICE asks for at least 4 characters of ufrag and 22 of password; 8 and 24 are above both.
  endpoint.iceUfrag = randomIceString(random, 8);
  endpoint.icePwd = randomIceString(random, 24);
  endpoint.candidates = {"1 1 udp 2013266431 127.0.0.1 8610 typ host"};
  std::uniform_int_distribution<int> byte(0, 255);
  char pair[4];
  endpoint.fingerprint = "sha-256 ";
  // 32 bytes is the length of a SHA-256 digest. They are drawn at random, not computed from a
  // certificate.
  for (int i = 0; i < 32; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", byte(random));
    if (i > 0) endpoint.fingerprint.push_back(':');
    endpoint.fingerprint.append(pair);
  }
  // 30 bytes of key and salt in base64: 40 characters of the base64 alphabet.
  endpoint.sdesKey = randomIceString(random, 40);
  return endpoint;
}

std::vector<OfferSection> parseSections(std::string_view sdp) {
  std::vector<OfferSection> sections;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = trimLineEnd(sdp.substr(pos, end - pos));
    // Without a final line break, end is the text's size, so this goes one past it and ends the
    // loop.
    pos = end + 1;
    if (line.starts_with("m=")) {
      auto parts = words(line.substr(2));
      // A short m= line still adds a section, with defaults for the missing words; dropping it
      // would shift the sections that follow against the offer.
      OfferSection section;
      if (!parts.empty()) section.media = std::string(parts[0]);
      // Port 0 marks a section as refused or stopped by the offerer.
      if (parts.size() > 1) section.rejected = parts[1] == "0";
      if (parts.size() > 2) section.protocol = std::string(parts[2]);
      sections.push_back(std::move(section));
    } else if (!sections.empty() && line.starts_with("a=mid:")) {
      sections.back().mid = std::string(line.substr(6));
    } else if (!sections.empty() && line.starts_with("a=crypto:")) {
      sections.back().hasCrypto = true;
    }
  }
  // The codecs are the shared reader's to read; a text it refuses leaves the defaults, as an
  // offer without H.264 or H.263 does.
  auto session = platform::rtc::parseSdp(std::string(sdp), nullptr);
  // Sections are paired by index below, so unequal counts would give one section another's codec
  // or read past the end.
  if (!session || session->media.size() != sections.size()) return sections;
  for (size_t i = 0; i < sections.size(); ++i)
    if (sections[i].media == "video") chooseVideoCodec(session->media[i], sections[i]);
  return sections;
}

std::string streamType(const OfferSection& section) {
  if (section.media == "audio" || section.media == "video") return section.media;
  if (section.media == "application") return "data";
  // An empty type marks media that the server does not handle; publisherAnswer gives it port 0.
  return {};
}

// Gives one answer section for each offered one, in the same order, because the client matches
// them by position; refused sections are written too.
std::string publisherAnswer(const std::vector<OfferSection>& offer, const Endpoint& endpoint,
                            uint64_t sessionId, uint64_t version) {
  Writer w;
  w.line("v=0");
  w.line("o=- " + std::to_string(sessionId) + " " + std::to_string(version) + " IN IP4 " +
         endpoint.address);
  w.line("s=VideoRoom " + std::to_string(sessionId));
  w.line("t=0 0");
  std::vector<std::string> bundle;
  for (const auto& section : offer) {
    if (!section.rejected && !section.mid.empty()) bundle.push_back(section.mid);
  }
  w.line(bundleLine(bundle));
  w.line("a=msid-semantic: WMS janus");
  for (const auto& section : offer) {
    std::string type = streamType(section);
    std::string protocol = section.protocol;
    if (protocol.empty()) protocol = protocolFor(type, Encryption::Dtls);
    // Also true for data, because "UDP/DTLS/SCTP" contains "TLS"; "RTP/SAVPF" and "SCTP" do not,
    // and go without a fingerprint.
    bool dtls = protocol.find("TLS") != std::string::npos;
    std::string formats = type == "audio" ? "111"
                          : type == "video"
                              ? videoFormats(section.videoCodec, section.videoPayloadType,
                                             section.videoRtxPayloadType)
                          : type == "data" ? "webrtc-datachannel"
                                           : "0";
    // 9 is the usual placeholder port: the real address comes from the candidates. 0 refuses the
    // section.
    std::string port = section.rejected || type.empty() ? "0" : "9";
    w.line("m=" + section.media + " " + port + " " + protocol + " " + formats);
    w.line("c=IN IP4 " + endpoint.address);
    if (!section.mid.empty()) w.line("a=mid:" + section.mid);
    if (port == "0") {
      w.line("a=inactive");
      continue;
    }
    w.line(type == "data" ? "a=sendrecv" : "a=recvonly");
    if (type != "data") {
      w.line("a=rtcp-mux");
      w.line("a=rtcp-xr");
    }
    // An offer normally leaves the DTLS role open, but an answer must settle it: passive makes the
    // client start the handshake.
    w.transport(endpoint, endpoint.dtlsRole.empty() ? "passive" : endpoint.dtlsRole, dtls);
    if (section.hasCrypto && type != "data") {
      w.crypto(endpoint);
    }
    if (type == "audio") {
      w.line("a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level");
      w.line("a=extmap:4 " + std::string(kTransportCcUri));
      w.line("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid");
      w.audioCodec();
    } else if (type == "video") {
      w.line("a=extmap:4 " + std::string(kTransportCcUri));
      w.line("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid");
      // Uses the payload types of the client's offer, which the m= line above lists too.
      w.videoCodec(section.videoCodec, section.videoPayloadType, section.videoRtxPayloadType);
    } else {
      // Only data gets here, as sections of unknown type have left the loop with port 0.
      w.line("a=sctp-port:5000");
      w.line("a=max-message-size:262144");
    }
    w.candidates(endpoint);
  }
  return w.take();
}

// The bundle is passed separately, unlike in publisherAnswer, so sections may hold only part of
// the mids it names. Each section uses the server's own payload types.
std::string subscriberOffer(const std::vector<SubscriberSection>& sections,
                            const std::vector<std::string>& bundle, const Endpoint& endpoint,
                            Encryption encryption, uint64_t sessionId, uint64_t version) {
  Writer w;
  w.line("v=0");
  w.line("o=- " + std::to_string(sessionId) + " " + std::to_string(version) + " IN IP4 " +
         endpoint.address);
  w.line("s=VideoRoom " + std::to_string(sessionId));
  w.line("t=0 0");
  w.line(bundleLine(bundle));
  w.line("a=msid-semantic: WMS janus");
  bool dtls = encryption == Encryption::Dtls;
  for (const auto& section : sections) {
    std::string protocol = protocolFor(section.type, encryption);
    std::string port = section.active ? "9" : "0";
    if (section.type == "audio") {
      w.line("m=audio " + port + " " + protocol + " 111");
    } else if (section.type == "video") {
      w.line("m=video " + port + " " + protocol + " " +
             videoFormats(section.videoCodec, offeredPayloadType(section.videoCodec),
                          kRtxPayloadType));
    } else {
      w.line("m=application " + port + " " + protocol + " webrtc-datachannel");
    }
    w.line("c=IN IP4 " + endpoint.address);
    w.line("a=mid:" + section.mid);
    // An inactive section still takes its place with its mid, but needs no transport or codec
    // lines.
    if (!section.active) {
      w.line("a=inactive");
      continue;
    }
    w.line(section.type == "data" ? "a=sendrecv" : "a=sendonly");
    if (section.type != "data") {
      w.line("a=rtcp-mux");
      w.line("a=rtcp-xr");
    }
    // The server offers here, so it leaves the DTLS role for the client's answer to choose.
    w.transport(endpoint, "actpass", dtls);
    if (encryption == Encryption::Sdes && section.type != "data") {
      w.crypto(endpoint);
    }
    // Stream id, then track id: audio and video sections all belong to stream "janus", and the
    // label tells their tracks apart.
    std::string msid = "janus " + section.label;
    if (section.type == "audio") {
      w.line("a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level");
      w.line("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid");
      w.audioCodec();
      w.line("a=msid:" + msid);
      std::string s = "a=ssrc:" + std::to_string(section.ssrc) + " ";
      w.line(s + "cname:janusaudio");
      w.line(s + "msid:" + msid);
      w.line(s + "mslabel:janus");
      w.line(s + "label:" + section.label);
    } else if (section.type == "video") {
      w.line("a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid");
      w.videoCodec(section.videoCodec, offeredPayloadType(section.videoCodec), kRtxPayloadType);
      w.line("a=msid:" + msid);
      // The order matters for FID: the media SSRC first, its retransmissions second. SSRCs 1000
      // and 1001 give "FID 1000 1001" and four a=ssrc lines for each; H.263 gives four lines in
      // all and no group.
      std::vector<uint32_t> ssrcs{section.ssrc};
      // Retransmissions go with H.264 only, the one codec that has an rtx format here.
      if (section.videoCodec == VideoCodec::H264) {
        ssrcs.push_back(section.rtxSsrc);
        w.line("a=ssrc-group:FID " + std::to_string(section.ssrc) + " " +
               std::to_string(section.rtxSsrc));
      }
      for (uint32_t ssrc : ssrcs) {
        std::string s = "a=ssrc:" + std::to_string(ssrc) + " ";
        w.line(s + "cname:janusvideo");
        w.line(s + "msid:" + msid);
        w.line(s + "mslabel:janus");
        w.line(s + "label:" + section.label);
      }
    } else {
      w.line("a=sctp-port:5000");
      w.line("a=max-message-size:262144");
    }
    w.candidates(endpoint);
  }
  return w.take();
}

}  // namespace roomserver::sdp
