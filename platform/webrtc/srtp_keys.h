#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/webrtc/dtls_srtp_keys.h"

namespace platform::rtc {

// The SRTP protection profiles the stack can key. Both use a 128-bit AES counter-mode key and
// a 112-bit salt; they differ in the length of the RTP authentication tag (SRTCP always
// carries 80 bits).
enum class SrtpProfile { Aes128CmHmacSha1_80, Aes128CmHmacSha1_32 };

inline constexpr size_t kSrtpMasterKeyLength = 16;
inline constexpr size_t kSrtpMasterSaltLength = 14;
inline constexpr size_t kSrtpKeySaltLength = kSrtpMasterKeyLength + kSrtpMasterSaltLength;

// The keys of one SRTP session, one master key and salt per direction, each as libsrtp takes
// it: the key's bytes followed by the salt's.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmHmacSha1_80;
  std::vector<uint8_t> local;   // protects what this side sends
  std::vector<uint8_t> remote;  // unprotects what the peer sends
};

// The keys that a DTLS handshake exported; absent for a profile the stack cannot key.
std::optional<SrtpKeys> srtpKeysFromDtls(const DtlsSrtpKeys& exported);

}  // namespace platform::rtc
