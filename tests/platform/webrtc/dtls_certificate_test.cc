/*
 * Generates DTLS certificates and checks the fingerprint text made from them and the comparison
 * against a fingerprint from a peer's description. The tests share no state: each generates its
 * own certificate and passes its raw certificate handle, with some fingerprint text, to the static
 * helpers.
 */
#include "platform/webrtc/dtls_certificate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace platform::rtc {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(DtlsCertificate, FingerprintHasTheDescriptionsForm) {
  auto certificate = DtlsCertificate::generate();
  ASSERT_NE(certificate, nullptr);
  const std::string& fingerprint = certificate->fingerprint();
  // The prefix "sha-256 " takes 8 characters. The 32 digest bytes take two hex digits each with 31
  // colons between them, so 32 * 3 - 1 = 95, and 103 in all.
  ASSERT_EQ(fingerprint.size(), 8u + 32 * 3 - 1);
  EXPECT_EQ(fingerprint.substr(0, 8), "sha-256 ");
  for (size_t i = 8; i < fingerprint.size(); ++i) {
    const char c = fingerprint[i];
    // Counted from the end of the prefix, each byte fills three places, so colons fall at 10, 13,
    // 16 and so on. The digits must be upper case.
    if ((i - 8) % 3 == 2)
      EXPECT_EQ(c, ':') << i;
    else
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << i;
  }
  EXPECT_EQ(DtlsCertificate::sha256FingerprintOf(certificate->certificate()), fingerprint);
}

TEST(DtlsCertificate, EachGenerationIsFresh) {
  auto first = DtlsCertificate::generate();
  auto second = DtlsCertificate::generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->fingerprint(), second->fingerprint());
  EXPECT_FALSE(DtlsCertificate::matchesFingerprint(second->certificate(), first->fingerprint()));
}

TEST(DtlsCertificate, MatchesOnlyItsOwnFingerprint) {
  auto certificate = DtlsCertificate::generate();
  ASSERT_NE(certificate, nullptr);
  const std::string own = certificate->fingerprint();
  std::string oneDigitOff = own;
  // The replacement differs from the old digit whatever it was, and the text keeps its length and
  // form, so only the digest comparison can reject it.
  oneDigitOff.back() = oneDigitOff.back() == '0' ? '1' : '0';
  struct Case {
    std::string fingerprint;
    bool matches;
  };
  const Case cases[] = {
      {own, true},
      {lowerCase(own), true},
      {"SHA-256" + own.substr(7), true},
      {own + "\r", true},
      {oneDigitOff, false},
      {own.substr(0, own.size() - 3), false},
      {own + ":00", false},
      {"sha-1" + own.substr(7), false},
      {"md5" + own.substr(7), false},
      {own.substr(8), false},
      {"sha-256", false},
      {"sha-256 ", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DtlsCertificate::matchesFingerprint(certificate->certificate(), c.fingerprint),
              c.matches)
        << c.fingerprint;
  EXPECT_FALSE(DtlsCertificate::matchesFingerprint(nullptr, own));
}

}  // namespace
}  // namespace platform::rtc
