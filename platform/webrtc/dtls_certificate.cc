/*
 * Makes a fresh P-256 key with a self-signed certificate, and checks certificates against
 * fingerprint text. generate() fills in an X509 step by step, signs it and passes it with its key
 * to the constructor, which computes the fingerprint once. That text and matchesFingerprint() both
 * go through digestText() and hexPairs(), so computed digests share one notation.
 */
#include "platform/webrtc/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>

#include "platform/log/log.h"
#include "webrtc/rtc_base/ascii_case.h"

namespace platform::rtc {

namespace {

constexpr long kValidBeforeNowSeconds = 24L * 3600;  // tolerates a peer's clock running behind
constexpr long kValidAfterNowSeconds = 30L * 24 * 3600;

// Ignores case, so "SHA-256" finds the "sha-256" entry. Null for a name outside the table makes
// matchesFingerprint() refuse the text.
const EVP_MD* digestNamed(std::string_view algorithm) {
  struct Entry {
    std::string_view name;
    const EVP_MD* (*digest)();
  };
  static const Entry kDigests[] = {{"sha-1", EVP_sha1},
                                   {"sha-224", EVP_sha224},
                                   {"sha-256", EVP_sha256},
                                   {"sha-384", EVP_sha384},
                                   {"sha-512", EVP_sha512}};
  std::string lower;
  for (char c : algorithm) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& entry : kDigests)
    if (entry.name == lower) return entry.digest();
  return nullptr;
}

// High nibble first, with a colon before each pair but the first: the bytes 0xAB, 0x05 give
// "AB:05".
std::string hexPairs(const unsigned char* bytes, unsigned int size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    if (i) text += ':';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::string digestText(X509* certificate, const EVP_MD* digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int size = 0;
  // An empty text stands for failure; both callers test for it.
  if (X509_digest(certificate, digest, bytes.data(), &size) != 1) return {};
  return hexPairs(bytes.data(), size);
}

bool setRandomSerial(X509* certificate) {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (!number) return false;
  const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  return ok;
}

// A name that differs per certificate, so that two factories' certificates never look alike.
bool setRandomName(X509* certificate) {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
  std::string commonName = "rtc-";
  for (unsigned char b : bytes) commonName += log::format("%02x", b);
  // The name still belongs to the certificate and is edited in place. Copying it to the issuer
  // afterwards makes the two equal, as a self-signed certificate needs.
  X509_NAME* name = X509_get_subject_name(certificate);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1)
    return false;
  return X509_set_issuer_name(certificate, name) == 1;
}

}  // namespace

void DtlsCertificate::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void DtlsCertificate::Free::operator()(X509* certificate) const { X509_free(certificate); }

std::shared_ptr<const DtlsCertificate> DtlsCertificate::generate() {
  Key key(EVP_EC_gen("P-256"));
  Certificate certificate(X509_new());
  // The chain stops at the first step that fails. Versions count from zero, so 2 means X.509 v3.
  // Signing comes last because the signature covers the fields set before it; it returns the
  // signature's length, hence the > 0.
  const bool ok =
      key && certificate && X509_set_version(certificate.get(), 2) == 1 &&
      setRandomSerial(certificate.get()) && setRandomName(certificate.get()) &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kValidBeforeNowSeconds) &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidAfterNowSeconds) &&
      X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    log::write(log::Level::Error, "[RTC] dtls: certificate generation failed");
    return nullptr;
  }
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(std::move(key), std::move(certificate)));
}

// The fingerprint reads certificate_, since the parameter has been moved from by then. That needs
// certificate_ to stay declared before fingerprint_: members are initialised in declaration order.
DtlsCertificate::DtlsCertificate(Key key, Certificate certificate)
    : key_(std::move(key)),
      certificate_(std::move(certificate)),
      fingerprint_(sha256FingerprintOf(certificate_.get())) {}

std::string DtlsCertificate::sha256FingerprintOf(X509* certificate) {
  std::string digest = digestText(certificate, EVP_sha256());
  return digest.empty() ? std::string() : "sha-256 " + digest;
}

bool DtlsCertificate::matchesFingerprint(X509* certificate, std::string_view fingerprint) {
  const size_t blank = fingerprint.find(' ');
  if (!certificate || blank == std::string_view::npos) return false;
  const EVP_MD* digest = digestNamed(fingerprint.substr(0, blank));
  if (!digest) return false;
  // Trailing whitespace, such as the "\r" of a description line, is cut. A second blank after the
  // algorithm stays and makes the comparison fail.
  std::string_view expected = fingerprint.substr(blank + 1);
  while (!expected.empty() && std::isspace(static_cast<unsigned char>(expected.back())))
    expected.remove_suffix(1);
  const std::string actual = digestText(certificate, digest);
  // Without the emptiness test, a failed digest would equal the empty rest of a text such as
  // "sha-256 ".
  return !actual.empty() && webrtc::EqualsIgnoringAsciiCase(actual, expected);
}

}  // namespace platform::rtc
