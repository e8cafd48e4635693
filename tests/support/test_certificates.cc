// Test-time generation of a CA and server certificates with the OpenSSL API.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/web_socket_test_server.h"

namespace platform::test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Builds one extension from OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. The context carries issuer and subject because some values are computed from
// them: "hash" reads the subject's public key, so that key must be set on the certificate first.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, appended at the end by -1, so the extension made here
  // still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCa, const std::string& subjectAltName,
                     long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Verifiers match the host against these names and, when DNS names are present, ignore the
    // common name.
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName.c_str());
  }
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above. The call
  // returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writeCertificate(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open certificate file");
  bool ok = PEM_write_X509(file, cert) == 1;
  // Closed before the check, whose exception would otherwise leak the open file.
  std::fclose(file);
  check(ok, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open key file");
  // No cipher and no passphrase, so the key is written as unencrypted PEM and loads without a
  // prompt.
  bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write key");
}

}  // namespace

std::shared_ptr<TestCertificates> TestCertificates::generate() {
  auto result = std::make_shared<TestCertificates>();
  std::string pattern = (std::filesystem::temp_directory_path() / "rtc-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the paths below must be built after it. If a
  // later step throws, the destructor of result removes the directory.
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  result->directory = pattern;
  result->caFile = pattern + "/ca.pem";
  result->serverCertificateFile = pattern + "/server.pem";
  result->serverKeyFile = pattern + "/server-key.pem";
  result->wrongNameCertificateFile = pattern + "/wrong-name.pem";
  result->wrongNameKeyFile = pattern + "/wrong-name-key.pem";

  Key caKey = makeKey();
  // The CA signs itself. Its key is not written to disk and lives only until this call returns.
  Cert ca = makeCertificate(caKey.get(), "Test CA", nullptr, nullptr, true, "", 1);
  writeCertificate(result->caFile, ca.get());

  Key serverKey = makeKey();
  Cert server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), false,
                                "DNS:localhost,IP:127.0.0.1", 2);
  writeCertificate(result->serverCertificateFile, server.get());
  writeKey(result->serverKeyFile, serverKey.get());

  Key wrongKey = makeKey();
  // Signed by the same CA, so a client that trusts it finds a valid chain and only the host name
  // wrong.
  Cert wrong = makeCertificate(wrongKey.get(), "wrong.example", ca.get(), caKey.get(), false,
                               "DNS:wrong.example", 3);
  writeCertificate(result->wrongNameCertificateFile, wrong.get());
  writeKey(result->wrongNameKeyFile, wrongKey.get());
  return result;
}

TestCertificates::~TestCertificates() {
  if (directory.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

}  // namespace platform::test
