/*
 * Checks the reading and writing of SDES crypto attributes and the SRTP keys made from them.
 * Accepted and refused attribute texts go through parseSdesCrypto(), generated keys are encoded
 * and parsed back, and finally a local and a remote attribute are joined by sdesSrtpKeys(). A
 * fixed key of counting bytes, known both as bytes and as Base64, links the parsing and encoding
 * checks.
 */
#include "platform/webrtc/sdes_crypto.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/webrtc/sdp.h"

namespace platform::rtc {
namespace {

// The Base64 of the bytes 0 to 29.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// The 30 bytes 0 to 29 that kKey encodes. Thirty bytes make exactly 40 Base64 characters, so a
// valid key needs no padding.
std::vector<uint8_t> countingBytes() {
  std::vector<uint8_t> bytes(kSrtpKeySaltLength);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// `keyInfo` is everything after "inline:", so lifetime and MKI can be appended to the key with
// "|".
std::string line(const std::string& keyInfo) {
  return "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyInfo;
}

TEST(SrtpSdesCrypto, ReadsTheSuitesKeyWithItsLifetimeAndMki) {
  struct Case {
    std::string attribute;
    uint32_t tag;
    std::optional<uint64_t> lifetime;
    std::optional<uint64_t> mkiValue;
    uint32_t mkiLength;
  };
  const std::string key = kKey;
  // A part with a colon is an MKI, value then length, and one without is a lifetime, as a number
  // or a power of two. So "|2^20|1:4" gives lifetime 1048576 and MKI 1 of length 4, while "|255:1"
  // gives an MKI and no lifetime. The "a=crypto:" prefix may be absent.
  const Case cases[] = {
      {line(key), 1, {}, {}, 0},
      {"0 AES_CM_128_HMAC_SHA1_80 inline:" + key, 0, {}, {}, 0},
      {"a=crypto:123456789\tAES_CM_128_HMAC_SHA1_80  inline:" + key, 123456789, {}, {}, 0},
      {line(key + "|2^31"), 1, uint64_t{1} << 31, {}, 0},
      {line(key + "|2^48"), 1, uint64_t{1} << 48, {}, 0},
      {line(key + "|1048576"), 1, 1048576, {}, 0},
      {line(key + "|2^20|1:4"), 1, uint64_t{1} << 20, 1, 4},
      {line(key + "|255:1"), 1, {}, 255, 1},
      {line(key + "|18446744073709551615:128"), 1, {}, UINT64_MAX, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    auto crypto = parseSdesCrypto(c.attribute);
    ASSERT_TRUE(crypto);
    EXPECT_EQ(crypto->tag, c.tag);
    EXPECT_EQ(crypto->keySalt, countingBytes());
    EXPECT_EQ(crypto->lifetime, c.lifetime);
    // Presence is compared first, so that the expected value below is only dereferenced when the
    // row has one.
    ASSERT_EQ(crypto->mki.has_value(), c.mkiValue.has_value());
    if (crypto->mki) {
      EXPECT_EQ(crypto->mki->value, *c.mkiValue);
      EXPECT_EQ(crypto->mki->length, c.mkiLength);
    }
  }
}

TEST(SrtpSdesCrypto, RefusesAnythingElse) {
  const std::string key = kKey;
  // Many rows sit just past a limit: 281474976710657 is 2^48 + 1, a tag of ten digits is one too
  // long, 256 does not fit an MKI of one byte, and 129 exceeds the longest MKI. "|1:4|2^20" has
  // valid parts in the wrong order.
  const std::string refused[] = {
      "",
      "a=crypto:",
      // bad Base64
      line("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx!d"),
      line("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx=="),
      line("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw"),
      line(""),
      // wrong length: 16 and 32 bytes
      line("AAECAwQFBgcICQoLDA0ODw=="),
      line("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
      // other suites, a missing one, a missing key method
      "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + key,
      "a=crypto:1 F8_128_HMAC_SHA1_80 inline:" + key,
      "a=crypto:1 inline:" + key,
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key,
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80",
      // tags
      "a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + key,
      "a=crypto:1234567890 AES_CM_128_HMAC_SHA1_80 inline:" + key,
      "a=crypto:-1 AES_CM_128_HMAC_SHA1_80 inline:" + key,
      // lifetimes
      line(key + "|2^49"),
      line(key + "|2^"),
      line(key + "|0"),
      line(key + "|281474976710657"),
      line(key + "|abc"),
      line(key + "|"),
      line(key + "|2^20|2^21"),
      // MKIs
      line(key + "|1:0"),
      line(key + "|1:129"),
      line(key + "|256:1"),
      line(key + "|:4"),
      line(key + "|1:"),
      line(key + "|1:4|1:4"),
      line(key + "|1:4|2^20"),
      line(key + "|99999999999999999999:8"),
      line(key + "|2^20|1:4|1"),
      // several keys, session parameters
      line(key + ";inline:" + key),
      line(key) + " KDR=1",
      line(key) + " UNENCRYPTED_SRTP",
  };
  for (const auto& attribute : refused) EXPECT_FALSE(parseSdesCrypto(attribute)) << attribute;
}

TEST(SrtpSdesCrypto, GeneratedKeysAreFreshAndReadBack) {
  auto first = generateSdesKeySalt();
  auto second = generateSdesKeySalt();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), kSrtpKeySaltLength);
  // Two random 30-byte values being equal by chance is too unlikely to matter, so equality means
  // the generator repeats itself.
  EXPECT_NE(*first, *second);
  // Checks the encoder against a known text, since the round trip below could also pass if encoder
  // and parser shared a mistake.
  EXPECT_EQ(sdesInlineKey(countingBytes()), kKey);
  auto read = parseSdesCrypto("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesInlineKey(*first));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->keySalt, *first);

  // The key that a connection writes into its descriptions.
  const std::string described = randomSdesKey();
  EXPECT_TRUE(parseSdesCrypto("0 AES_CM_128_HMAC_SHA1_80 inline:" + described)) << described;
  EXPECT_NE(described, randomSdesKey());
}

TEST(SrtpSdesCrypto, KeysEachDirectionAndRefusesAnMki) {
  auto local = parseSdesCrypto(line(kKey));
  auto other = countingBytes();
  // One changed byte tells the remote key from the local one, so swapped directions would fail the
  // checks below.
  other[0] = 0xff;
  auto remote = parseSdesCrypto(line(sdesInlineKey(other)));
  auto withMki = parseSdesCrypto(line(std::string(kKey) + "|1:4"));
  ASSERT_TRUE(local && remote && withMki);
  auto keys = sdesSrtpKeys(*local, *remote);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->profile, SrtpProfile::Aes128CmHmacSha1_80);
  EXPECT_EQ(keys->local, countingBytes());
  EXPECT_EQ(keys->remote, other);
  // The MKI is tried on the remote side and then on the local one, as either must be enough to
  // refuse the pair.
  EXPECT_FALSE(sdesSrtpKeys(*local, *withMki));
  EXPECT_FALSE(sdesSrtpKeys(*withMki, *remote));
}

}  // namespace
}  // namespace platform::rtc
