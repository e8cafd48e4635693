#include "platform/webrtc/srtp_keys.h"

#include <string_view>

namespace platform::rtc {
namespace {

// The profiles by the names that the DTLS use_srtp extension gives them.
std::optional<SrtpProfile> profileNamed(std::string_view name) {
  if (name == "SRTP_AES128_CM_SHA1_80") return SrtpProfile::Aes128CmHmacSha1_80;
  if (name == "SRTP_AES128_CM_SHA1_32") return SrtpProfile::Aes128CmHmacSha1_32;
  return std::nullopt;
}

}  // namespace

std::optional<SrtpKeys> srtpKeysFromDtls(const DtlsSrtpKeys& exported) {
  auto profile = profileNamed(exported.profile);
  if (!profile) return std::nullopt;
  return SrtpKeys{*profile, exported.localMasterKey(), exported.remoteMasterKey()};
}

}  // namespace platform::rtc
