#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::rtc {

// The SRTP master keys and salts that a finished DTLS handshake exported under the
// "EXTRACTOR-dtls_srtp" label (RFC 5764, 4.2), for the SRTP profile the handshake agreed on.
// The exported block is client write key, server write key, client write salt, server write
// salt; both sides of a connection hold the same four values.
struct DtlsSrtpKeys {
  std::string profile;    // the agreed profile's name, "SRTP_AES128_CM_SHA1_80"
  bool isClient = false;  // whether this side was the handshake's client
  std::vector<uint8_t> clientWriteKey, serverWriteKey, clientWriteSalt, serverWriteSalt;

  // Key followed by salt, the form in which SRTP takes a master key: the one this side
  // protects its own packets with, and the one it unprotects the peer's packets with.
  std::vector<uint8_t> localMasterKey() const {
    return isClient ? join(clientWriteKey, clientWriteSalt) : join(serverWriteKey, serverWriteSalt);
  }
  std::vector<uint8_t> remoteMasterKey() const {
    return isClient ? join(serverWriteKey, serverWriteSalt) : join(clientWriteKey, clientWriteSalt);
  }

 private:
  static std::vector<uint8_t> join(const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& salt) {
    std::vector<uint8_t> joined(key);
    joined.insert(joined.end(), salt.begin(), salt.end());
    return joined;
  }
};

}  // namespace platform::rtc
