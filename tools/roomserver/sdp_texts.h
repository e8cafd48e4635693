#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/sdp.h"

// The session descriptions the room server writes: subscriber offers in both media modes (in
// engine mode the subscriber's server endpoint takes them as its local description), publisher
// answers in fixed-text mode only. They are realistic unified-plan texts: one bundle, one section
// per stream with its mid, ICE credentials and a certificate fingerprint of the server endpoint,
// opus 111 and H.264 with rtx (or H.263, for streams whose publisher sends it), and, in
// subscriber offers, SSRC lines whose cname is "janusaudio" or "janusvideo" so that a client can
// map SSRCs to mids. Answers name video by the offer's own payload types, which the publisher
// sends; the server's offers use its own.
namespace roomserver::sdp {

// The video codecs the server passes on: H.264, and H.263 for clients that choose it.
enum class VideoCodec { H264, H263 };
// "h264" or "h263", as stream lists name them.
const char* videoCodecName(VideoCodec codec);
// The payload types the server's own subscriber offers give H.264, its retransmissions, and
// H.263.
inline constexpr int kH264PayloadType = 96;
inline constexpr int kRtxPayloadType = 97;
inline constexpr int kH263PayloadType = 98;

// How media is protected, as the client's "encryptmode" names it.
enum class Encryption { Dtls, Sdes, None };
Encryption encryptionFromName(std::string_view name);

// One side of a handle's transport, as the descriptions the server writes announce it: the
// transport facts, and where and in which DTLS role the descriptions put them.
struct Endpoint : platform::rtc::LocalTransport {
  std::string address = "127.0.0.1";  // of the origin and connection lines
  std::string dtlsRole;  // of an answer; empty: the server's own role ("passive" in answers)
};

// A transport that no engine stands behind, for fixed-text mode: random ICE credentials (ICE
// alphabet), a random sha-256 fingerprint and SDES key, one host candidate on 127.0.0.1.
Endpoint makeEndpoint(std::mt19937_64& random);

// One "m=" section of an offer, as far as the server needs to answer it.
struct OfferSection {
  std::string media;      // "audio", "video", "application", or whatever the line says
  std::string mid;        // empty when the section has no a=mid line
  std::string protocol;   // third token of the m= line
  bool rejected = false;  // port 0
  bool hasCrypto = false;
  // Of a video section: the first of H.264 and H.263 in the m= line's order of formats (an
  // offer's preference, an answer's choice), H.264 when it lists neither; and its payload type.
  VideoCodec videoCodec = VideoCodec::H264;
  int videoPayloadType = kH264PayloadType;
  // Of H.264: the payload type of the rtx format that retransmits it, absent when the section
  // lists none (an answer then announces no retransmissions).
  std::optional<int> videoRtxPayloadType = kRtxPayloadType;
};

// Splits an SDP text into its sections. Lines may end in "\r\n" or "\n".
std::vector<OfferSection> parseSections(std::string_view sdp);

// The stream type a section carries: "audio", "video" or "data" (for application sections);
// empty for anything else.
std::string streamType(const OfferSection& section);

// An answer to a publisher offer: the same sections, in the same order, with the same mids,
// receive-only, on the given endpoint, video in the codec the offer prefers under the offer's
// payload types (with retransmissions only where the offer has them). Rejected sections stay
// rejected.
std::string publisherAnswer(const std::vector<OfferSection>& offer, const Endpoint& endpoint,
                            uint64_t sessionId, uint64_t version);

// One section of a subscriber offer.
struct SubscriberSection {
  std::string mid;
  std::string type;  // "audio", "video" or "data"
  bool active = true;
  uint32_t ssrc = 0;                         // audio or video
  uint32_t rtxSsrc = 0;                      // video retransmissions (H.264 only)
  std::string label;                         // stream label in the msid lines
  VideoCodec videoCodec = VideoCodec::H264;  // what the publisher sends
};

// A subscriber offer made of `sections` (a whole offer names every section of the handle, a
// partial one only those that changed); `bundle` lists the mids of the bundle group.
std::string subscriberOffer(const std::vector<SubscriberSection>& sections,
                            const std::vector<std::string>& bundle, const Endpoint& endpoint,
                            Encryption encryption, uint64_t sessionId, uint64_t version);

// Random text drawn from the ICE character set.
std::string randomIceString(std::mt19937_64& random, size_t length);

}  // namespace roomserver::sdp
