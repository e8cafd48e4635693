/*
 * Keeps the built-in description texts as one array of string literals, joined at compile time
 * from macros for the parts that several entries share. A full description is a session header
 * followed, section by section, by an "m=" line and its attribute blocks, with the printf-style
 * gaps filled on the way. Entries are found by position alone, through SdpTemplateId, so the order
 * of the array is part of its interface. The line forms are those that SrsSdp::parse reads, and
 * the payload numbers in the codec blocks have to agree with the "m=" line placed before them.
 */
#include "native/sdp_templates.h"

// Must stay a string literal, because the entries rely on the compiler joining adjacent literals.
// It stands in the origin, the connection lines and the candidate, the three places that
// SrsSdp::update_ip_port rewrites.
#define TPL_ADDR "127.0.0.1"
// Has exactly eight blank-separated parts, the only shape SrsSessionInfo::update_ip_port accepts:
// counted from 0, part 4 is the address and part 5 the port 8610. An added extension such as
// "generation 0" would make ten parts, and the candidate would keep its placeholder address.
#define TPL_CANDIDATE "a=candidate:1 1 udp 2013266431 " TPL_ADDR " 8610 typ host\r\n"
// Hash name and digest are two words, and SrsSessionInfo::parse_attribute fails the line if either
// is missing.
#define TPL_FINGERPRINT                                                                         \
  "a=fingerprint:sha-256 A5:4D:CA:18:25:30:BB:1D:6D:13:2C:DE:D6:23:7B:2E:D9:1E:3F:72:1F:CB:19:" \
  "71:17:44:94:D6:49:3C:9D:5C\r\n"
// This text only names a header extension and is compared, not fetched. Both publisher entries
// that use it map it to id 4.
#define TPL_TWCC "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
// The publisher's video entry has credentials of its own, while its audio and application entries
// share TPL_PUB_ICE.
#define TPL_PUB_VIDEO_ICE "a=ice-ufrag:h3Qd\r\na=ice-pwd:Zq8rL2wNfT6yXc1VbM4kJp0s\r\n"
#define TPL_PUB_ICE "a=ice-ufrag:Kx7P\r\na=ice-pwd:nR5tG9eW2uY8iO3aS6dF1hJ4\r\n"
// Used by the subscriber sections of answers and offers alike.
#define TPL_SUB_ICE "a=ice-ufrag:m2Vb\r\na=ice-pwd:Lq9wE4rT7yU1iP5oA8sD3fG6\r\n"
// The "%s" follows BUNDLE without a blank, so the argument has to bring its own: " 0 1" gives
// "a=group:BUNDLE 0 1", while "0 1" would turn the policy word into "BUNDLE0".
#define TPL_SUB_HEADER                   \
  "v=0\r\n"                              \
  "o=- 3956231471104 1 IN IP4 " TPL_ADDR \
  "\r\n"                                 \
  "s=VideoRoom 498187233001472\r\n"      \
  "t=0 0\r\n"                            \
  "a=msid-semantic: WMS janus\r\n"       \
  "a=group:BUNDLE%s\r\n"
// The argument has to be a quoted literal so that it joins its neighbours. The four lines repeat
// one SSRC, and SrsMediaDesc::ssrc_info_for merges them into one record. In entry 25 the order of
// the two expansions therefore decides which record assign_ssrc_pair treats as first.
#define TPL_SUB_VIDEO_SSRC(ssrc) \
  "a=ssrc:" ssrc                 \
  " cname:janusvideo\r\n"        \
  "a=ssrc:" ssrc                 \
  " msid:janus janusv0\r\n"      \
  "a=ssrc:" ssrc                 \
  " mslabel:janus\r\n"           \
  "a=ssrc:" ssrc " label:janusv0\r\n"

// A comma lost between two entries would join them and shift the later ones, leaving a null
// pointer at the end. Arguments go by position: entry 12 takes the fmtp prefix, then the profile,
// so entries 11 and 29 give
// "level-asymmetry-allowed=1;profile-level-id=640c1f;packetization-mode=1". The video "m=" lines
// take a payload number and a further list: 96 and "35" end the line in "96 35". A block for 96,
// 102, 98 or 35 whose number is not on that line makes the parser fail. Entry 23 has no candidate,
// as entries 24 and 25 bring it.
const char* const kSdpTemplates[kSdpTemplateCount] = {
    // 0: publisher session header
    "v=0\r\n"
    "o=- 5087319274472517766 2 IN IP4 " TPL_ADDR
    "\r\n"
    "s=VideoRoom 1867284954\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE%s\r\n"
    "a=msid-semantic: WMS janus\r\n",
    // 1-3: video "m=" lines
    "m=video 9 UDP/TLS/RTP/SAVPF %d %s\r\n",
    "m=video 9 RTP/SAVPF %d %s\r\n",
    "m=video 9 RTP/AVPF %d %s\r\n",
    // 4-6: audio "m=" lines
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
    "m=audio 9 RTP/SAVPF 111\r\n",
    "m=audio 9 RTP/AVPF 111\r\n",
    // 7-9: application "m=" lines
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
    "m=application 9 SCTP webrtc-datachannel\r\n",
    "m=application 9 SCTP webrtc-datachannel\r\n",
    // 10: publisher video attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=setup:passive\r\n"
    "a=mid:%d\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-xr\r\n"
    "a=rtcp-mux\r\n" TPL_PUB_VIDEO_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=extmap:4 " TPL_TWCC
    "\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n" TPL_CANDIDATE,
    // 11: fmtp prefix of the answers' H.264 block
    "level-asymmetry-allowed=1;",
    // 12: H.264
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 %sprofile-level-id=%s;packetization-mode=1\r\n",
    // 13: H.265
    "a=rtpmap:102 H265/90000\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n",
    // 14: H.263
    "a=rtpmap:98 H263/90000\r\n"
    "a=rtcp-fb:98 transport-cc\r\n"
    "a=rtcp-fb:98 ccm fir\r\n"
    "a=rtcp-fb:98 goog-remb\r\n"
    "a=rtcp-fb:98 nack\r\n"
    "a=rtcp-fb:98 nack pli\r\n",
    // 15: publisher audio attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=mid:%d\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr\r\n" TPL_PUB_ICE
    "a=ice-options:trickle\r\n"
    "a=setup:passive\r\n" TPL_FINGERPRINT
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level vad=on\r\n"
    "a=extmap:4 " TPL_TWCC
    "\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtcp-fb:111 nack\r\n" TPL_CANDIDATE,
    // 16: publisher application attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=setup:passive\r\n"
    "a=mid:%d\r\n"
    "a=sendrecv\r\n" TPL_PUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=sctp-port:5000\r\n"
    "a=sctmap:5000 webrtc-datachannel 16\r\n" TPL_CANDIDATE,
    // 17: subscriber session header (answer)
    TPL_SUB_HEADER,
    // 18: subscriber answer audio attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=feedstream-key:1319_0\r\n"
    "a=recvonly\r\n"
    "a=mid:%d\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr\r\n" TPL_SUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=setup:active\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n" TPL_CANDIDATE,
    // 19: subscriber answer video attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=feedstream-key:1319_1\r\n"
    "a=recvonly\r\n"
    "a=mid:%d\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr\r\n" TPL_SUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=setup:active\r\n"
    "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n" TPL_CANDIDATE,
    // 20: subscriber answer application attributes (no candidate)
    "c=IN IP4 " TPL_ADDR "\r\n" TPL_SUB_ICE "a=ice-options:trickle renomination\r\n" TPL_FINGERPRINT
    "a=setup:active\r\n"
    "a=mid:%d\r\n"
    "a=recvonly\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n",
    // 21: subscriber session header (offer)
    TPL_SUB_HEADER,
    // 22: subscriber offer audio section
    "m=audio 9 RTP/SAVPF 111\r\n"
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=feedstream-key:1319_0\r\n"
    "a=sendonly\r\n"
    "a=mid:%d\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr\r\n" TPL_SUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=setup:actpass\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtcp-fb:111 nack\r\n"
    "a=ssrc:400575945 cname:janusaudio\r\n"
    "a=ssrc:400575945 msid:janus janusa0\r\n"
    "a=ssrc:400575945 mslabel:janus\r\n"
    "a=ssrc:400575945 label:janusa0\r\n" TPL_CANDIDATE,
    // 23: subscriber offer video section head
    "m=video 9 RTP/SAVPF %d %s\r\n"
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=feedstream-key:1319_1\r\n"
    "a=sendonly\r\n"
    "a=mid:%d\r\n"
    "a=extmap:8 urn:ietf:params:rtp-hdrext:qrtc_ext_sli\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-xr\r\n" TPL_SUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT "a=setup:actpass\r\n",
    // 24: subscriber offer video SSRC block
    TPL_SUB_VIDEO_SSRC("178340844") TPL_CANDIDATE,
    // 25: subscriber offer video SSRC block with FlexFEC
    "a=rtpmap:35 flexfec-03/90000\r\n"
    "a=ssrc-group:FEC-FR 741952737 178340844\r\n" TPL_SUB_VIDEO_SSRC("741952737")
        TPL_SUB_VIDEO_SSRC("178340844") TPL_CANDIDATE,
    // 26: subscriber offer application attributes
    "c=IN IP4 " TPL_ADDR
    "\r\n"
    "a=setup:actpass\r\n"
    "a=mid:%d\r\n"
    "a=sendonly\r\n" TPL_SUB_ICE "a=ice-options:trickle\r\n" TPL_FINGERPRINT
    "a=sctmap:5000 webrtc-datachannel 16\r\n" TPL_CANDIDATE,
    // 27: FlexFEC
    "a=rtpmap:35 flexfec-03/90000\r\n"
    "a=rtcp-fb:35 goog-remb\r\n"
    "a=rtcp-fb:35 transport-cc\r\n"
    "a=fmtp:35 repair-window=10000000\r\n",
    // 28: FlexFEC payload type of the video "m=" line
    "35",
    // 29: preferred H.264 profile-level-id
    "640c1f",
};
