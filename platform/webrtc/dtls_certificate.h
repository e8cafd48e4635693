#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::rtc {

// The key pair and self-signed certificate with which one factory's connections authenticate
// their DTLS handshakes. Peers do not trust it through a CA but through its fingerprint, which
// the session descriptions carry.
class DtlsCertificate {
 public:
  // A fresh ECDSA P-256 key and certificate; null when OpenSSL cannot make them.
  static std::shared_ptr<const DtlsCertificate> generate();

  EVP_PKEY* privateKey() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }
  // "sha-256 AB:CD:...": the algorithm, a blank and the digest as upper-case hexadecimal
  // pairs joined by ":", as the descriptions' fingerprint lines carry it.
  const std::string& fingerprint() const { return fingerprint_; }

  // The fingerprint of any certificate in the same form; empty when it cannot be computed.
  static std::string sha256FingerprintOf(X509* certificate);
  // Whether `fingerprint` (a remote description's text: an algorithm such as "sha-256" or
  // "sha-1", a blank, the hexadecimal digest in either case) names `certificate`. False for a
  // text that is not a fingerprint or an algorithm that is not known.
  static bool matchesFingerprint(X509* certificate, std::string_view fingerprint);

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
    void operator()(X509* certificate) const;
  };
  using Key = std::unique_ptr<EVP_PKEY, Free>;
  using Certificate = std::unique_ptr<X509, Free>;

  DtlsCertificate(Key key, Certificate certificate);

  const Key key_;
  const Certificate certificate_;
  const std::string fingerprint_;
};

}  // namespace platform::rtc
