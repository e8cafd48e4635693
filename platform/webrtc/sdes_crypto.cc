/*
 * Reads SDES key lines strictly, makes and encodes this side's own key, and joins two parsed lines
 * into one set of SRTP keys. Parsing cuts string views off the caller's text field by field, then
 * splits the key part at its bars; the decoded key is a copy, so the result does not depend on
 * that text. Each helper answers a deviation with an empty optional or false, and
 * parseSdesCrypto() then gives up the whole line.
 */
#include "platform/webrtc/sdes_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace platform::rtc {
namespace {

constexpr std::string_view kLinePrefix = "a=crypto:";
constexpr std::string_view kInline = "inline:";
// The Base64 of 30 bytes: 40 characters, no padding.
constexpr size_t kKeyTextLength = 40;
constexpr unsigned kMaxLifetimeExponent = 48;  // SRTP's own limit on a key's packets
constexpr uint64_t kMaxLifetime = uint64_t{1} << kMaxLifetimeExponent;
constexpr uint32_t kMaxMkiLength = 128;

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/';
}

// Splits off the next field up to white space; the rest starts at the next field.
std::string_view nextField(std::string_view& rest) {
  // Leading white space is not skipped: it yields an empty field, which decimal() refuses as a
  // tag.
  size_t end = 0;
  while (end < rest.size() && !isSpace(rest[end])) ++end;
  std::string_view field = rest.substr(0, end);
  while (end < rest.size() && isSpace(rest[end])) ++end;
  rest.remove_prefix(end);
  return field;
}

// A decimal number of at most `maxDigits` digits and nothing else.
template <typename T>
std::optional<T> decimal(std::string_view text, size_t maxDigits) {
  // The digit cap rules out overflow for short limits such as the tag's 9; with 20 digits,
  // 18446744073709551616 still gets through and from_chars reports it as out of range.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  for (char c : text)
    if (!isDigit(c)) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<uint8_t>> decodeKey(std::string_view text) {
  if (text.size() != kKeyTextLength) return std::nullopt;
  // Checked first because EVP_DecodeBlock tolerates surrounding white space and decodes '=' as
  // zero bits, either of which could pass for a full key.
  for (char c : text)
    if (!isBase64(c)) return std::nullopt;
  // 40 characters in groups of four give 10 * 3 = 30 bytes.
  std::vector<uint8_t> out(kKeyTextLength / 4 * 3);
  const int decoded = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded != static_cast<int>(kSrtpKeySaltLength)) return std::nullopt;
  return out;
}

// "2^n" or a decimal count of packets, at most SRTP's limit.
std::optional<uint64_t> parseLifetime(std::string_view text) {
  if (text.starts_with("2^")) {
    auto exponent = decimal<unsigned>(text.substr(2), 2);
    if (!exponent || *exponent > kMaxLifetimeExponent) return std::nullopt;
    // "2^31" gives 2147483648 packets; the exponent check above keeps the shift below 64 bits.
    return uint64_t{1} << *exponent;
  }
  // The limit, 2^48 = 281474976710656, has 15 digits, so the cap excludes no valid count.
  auto count = decimal<uint64_t>(text, 15);
  if (!count || *count == 0 || *count > kMaxLifetime) return std::nullopt;
  return count;
}

// "value:length", the value fitting in `length` bytes.
std::optional<SdesMki> parseMki(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto value = decimal<uint64_t>(text.substr(0, colon), 20);
  auto length = decimal<uint32_t>(text.substr(colon + 1), 3);
  if (!value || !length || *length == 0 || *length > kMaxMkiLength) return std::nullopt;
  // "255:1" passes, while "256:1" is refused since 256 >> 8 is 1. From 8 bytes on any 64-bit value
  // fits, and the test is skipped because shifting by 64 or more is undefined.
  if (*length < 8 && *value >> (8 * *length) != 0) return std::nullopt;
  return SdesMki{*value, *length};
}

// "<key>[|lifetime][|mki]" into the attribute.
bool parseKeyInfo(std::string_view info, SdesCrypto& crypto) {
  // There is at least one part, even for empty text. A doubled bar leaves an empty part, which
  // parseLifetime() refuses.
  std::vector<std::string_view> parts;
  for (size_t bar; (bar = info.find('|')) != std::string_view::npos; info.remove_prefix(bar + 1))
    parts.push_back(info.substr(0, bar));
  parts.push_back(info);
  if (parts.size() > 3) return false;

  auto key = decodeKey(parts[0]);
  if (!key) return false;
  crypto.keySalt = std::move(*key);
  for (size_t i = 1; i < parts.size(); ++i) {
    // The colon tells the two apart: "2^31" is a lifetime, "1:4" an MKI of value 1 in 4 bytes. On
    // failure `crypto` may be half filled, and the caller discards it.
    const bool isMki = parts[i].find(':') != std::string_view::npos;
    if (isMki) {
      if (crypto.mki || !(crypto.mki = parseMki(parts[i]))) return false;
    } else {
      // The lifetime comes before the MKI, once.
      if (crypto.mki || crypto.lifetime || !(crypto.lifetime = parseLifetime(parts[i])))
        return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SdesCrypto> parseSdesCrypto(std::string_view attribute) {
  // The parser in sdp.cc stores the value without this prefix, so both forms occur.
  if (attribute.starts_with(kLinePrefix)) attribute.remove_prefix(kLinePrefix.size());
  std::string_view rest = attribute;
  auto tag = decimal<uint32_t>(nextField(rest), 9);
  if (!tag || nextField(rest) != kSdesSuite) return std::nullopt;
  std::string_view keyParams = nextField(rest);
  // Session parameters would change how the keys are used; none are honoured, so none are
  // accepted. Several keys (";") would need MKIs in the packets.
  if (!rest.empty() || !keyParams.starts_with(kInline) ||
      keyParams.find(';') != std::string_view::npos)
    return std::nullopt;
  SdesCrypto crypto;
  crypto.tag = *tag;
  if (!parseKeyInfo(keyParams.substr(kInline.size()), crypto)) return std::nullopt;
  return crypto;
}

std::optional<std::vector<uint8_t>> generateSdesKeySalt() {
  std::vector<uint8_t> keySalt(kSrtpKeySaltLength);
  // Any result but 1 means the buffer holds no usable random bytes.
  if (RAND_bytes(keySalt.data(), static_cast<int>(keySalt.size())) != 1) return std::nullopt;
  return keySalt;
}

std::string sdesInlineKey(const std::vector<uint8_t>& keySalt) {
  // For 30 bytes this is 4 * (32 / 3) = 40 characters. EVP_EncodeBlock also writes a terminating
  // zero, which lands on the string's own terminator.
  std::string text(4 * ((keySalt.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), keySalt.data(),
                                      static_cast<int>(keySalt.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

// The argument order matters: swapped, each direction would use the other side's key. The profile
// can be fixed because parseSdesCrypto() accepts a single suite.
std::optional<SrtpKeys> sdesSrtpKeys(const SdesCrypto& local, const SdesCrypto& remote) {
  if (local.mki || remote.mki) return std::nullopt;
  return SrtpKeys{SrtpProfile::Aes128CmHmacSha1_80, local.keySalt, remote.keySalt};
}

}  // namespace platform::rtc
