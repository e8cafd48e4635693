#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webrtc/srtp_keys.h"

namespace platform::rtc {

// The one suite that SDES descriptions carry.
inline constexpr std::string_view kSdesSuite = "AES_CM_128_HMAC_SHA1_80";

// The master key identifier that a crypto attribute may give (RFC 4568 "|value:length").
struct SdesMki {
  uint64_t value = 0;
  uint32_t length = 0;  // in bytes, 1 to 128
};

// One "a=crypto" attribute (RFC 4568) with a single inline key of the suite above.
struct SdesCrypto {
  uint32_t tag = 0;
  std::vector<uint8_t> keySalt;      // the 30-byte master key and salt
  std::optional<uint64_t> lifetime;  // in packets, when given
  std::optional<SdesMki> mki;
};

// Reads the attribute's value ("1 AES_CM_128_HMAC_SHA1_80 inline:<key>[|lifetime][|mki]"),
// with or without the leading "a=crypto:". Absent for anything else: another suite, a key that
// is not the Base64 of 30 bytes, several keys, session parameters, malformed numbers.
std::optional<SdesCrypto> parseSdesCrypto(std::string_view attribute);

// A fresh master key and salt from OpenSSL's generator; absent when it has no entropy.
std::optional<std::vector<uint8_t>> generateSdesKeySalt();
// The key's text after "inline:" in a crypto line: the Base64 of its 30 bytes.
std::string sdesInlineKey(const std::vector<uint8_t>& keySalt);

// The SRTP keys of an SDES connection: this side's key protects what it sends, the peer's
// unprotects what it receives. Absent when either line names an MKI, which the stack does not
// put into its packets.
std::optional<SrtpKeys> sdesSrtpKeys(const SdesCrypto& local, const SdesCrypto& remote);

}  // namespace platform::rtc
