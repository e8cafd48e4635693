#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Server parameters of one description synthesis.
struct SyntheSdpParams {
  SyntheSdpParams() = default;
  SyntheSdpParams(std::optional<std::string> ip_, int64_t port_, std::string iceUfrag_,
                  std::string icePwd_, std::string dtlsRole_, std::string fingerprint_)
      : ip(std::move(ip_)),
        port(port_),
        iceUfrag(std::move(iceUfrag_)),
        icePwd(std::move(icePwd_)),
        dtlsRole(std::move(dtlsRole_)),
        fingerprint(std::move(fingerprint_)) {}

  static SyntheSdpParams initWithIp(std::optional<std::string> ip, int64_t port,
                                    std::string iceUfrag, std::string icePwd, std::string dtlsRole,
                                    std::string fingerprint) {
    return SyntheSdpParams(std::move(ip), port, std::move(iceUfrag), std::move(icePwd),
                           std::move(dtlsRole), std::move(fingerprint));
  }

  // Server IPv4 address for the "c=" lines, the candidates and the origin; absent when the
  // server gave none.
  std::optional<std::string> ip;
  int64_t port = 0;
  std::string iceUfrag;
  std::string icePwd;
  // "a=setup:" value in DTLS mode.
  std::string dtlsRole;
  // DTLS fingerprint hash in DTLS mode; the SDES key in SDES mode.
  std::string fingerprint;
};
