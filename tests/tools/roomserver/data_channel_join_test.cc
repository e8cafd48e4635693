/*
 * Feeds answerTransport a table of session descriptions and one fixed server endpoint, and
 * compares the transport it returns. ICE credentials, fingerprint and DTLS role are expected from
 * the answer, while address, candidates and SDES key must come through from the endpoint
 * unchanged. Answers that lack the ICE password, or hold no description at all, must give no
 * transport.
 */
#include "tools/roomserver/data_channel_join.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace roomserver::qrtc {
namespace {

// The server endpoint's own facts, before its answer is read.
sdp::Endpoint serverEndpoint() {
  // The values taken for ICE and DTLS differ from those in every answer below, so a value that was
  // not replaced shows at once. No DTLS role is set here, which is why the answer without a=setup
  // is expected to give an empty one.
  sdp::Endpoint endpoint;
  endpoint.address = "10.0.0.5";
  endpoint.candidates = {"1 1 udp 2013266431 10.0.0.5 40000 typ host"};
  endpoint.iceUfrag = "before";
  endpoint.icePwd = "before-password";
  endpoint.fingerprint = "sha-256 00:11";
  endpoint.sdesKey = "a2V5IGFuZCBzYWx0";
  return endpoint;
}

// What the engine's answer says of ICE and DTLS is taken from it, wherever in the description
// it stands; what it does not say stays the endpoint's own.
TEST(AnswerTransport, TakesTheAnswersIceAndDtlsFactsOverTheEndpoints) {
  struct Expected {
    const char* ufrag;
    const char* pwd;
    const char* fingerprint;
    const char* role;
  };
  struct Case {
    const char* name;
    std::string answer;
    // The SDES case expects "sha-256 00:11", the endpoint's own fingerprint, because its answer
    // has none; its ufrag and password still come from the answer.
    std::optional<Expected> expected;  // none: no transport can be read
  };
  const Case cases[] = {
      {"facts in each section",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:uf1\r\na=ice-pwd:pw1\r\n"
       "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n"
       "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=ice-ufrag:uf1\r\na=ice-pwd:pw1\r\n"
       "a=fingerprint:sha-256 AA:BB\r\na=setup:active\r\n",
       Expected{"uf1", "pw1", "sha-256 AA:BB", "active"}},
      {"facts at session level, lines ended by LF",
       "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:uf2\na=ice-pwd:pw2\n"
       "a=fingerprint:sha-256 CC:DD\na=setup:passive\n"
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:0\n",
       Expected{"uf2", "pw2", "sha-256 CC:DD", "passive"}},
      {"SDES answer without fingerprint or role",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
       "m=audio 9 RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:uf3\r\na=ice-pwd:pw3\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:a2V5\r\n",
       Expected{"uf3", "pw3", "sha-256 00:11", ""}},
      {"no ICE password",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:uf4\r\n", std::nullopt},
      {"no ICE facts at all", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n",
       std::nullopt},
      {"not a session description", "this is no answer", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  const sdp::Endpoint endpoint = serverEndpoint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto transport = answerTransport(c.answer, endpoint);
    // Comparing presence first keeps the dereferences below valid: past the next line both the
    // transport and the expectation hold a value.
    ASSERT_EQ(transport.has_value(), c.expected.has_value());
    if (!transport) continue;
    EXPECT_EQ(transport->iceUfrag, c.expected->ufrag);
    EXPECT_EQ(transport->icePwd, c.expected->pwd);
    EXPECT_EQ(transport->fingerprint, c.expected->fingerprint);
    EXPECT_EQ(transport->dtlsRole, c.expected->role);
    EXPECT_EQ(transport->address, endpoint.address);
    EXPECT_EQ(transport->candidates, endpoint.candidates);
    EXPECT_EQ(transport->sdesKey, endpoint.sdesKey);
  }
}

}  // namespace
}  // namespace roomserver::qrtc
