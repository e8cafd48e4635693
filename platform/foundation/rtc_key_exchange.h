#pragma once

#include <cstdint>
#include <string>

// The encryption mode of the media path: DTLS-SRTP, SDES-SRTP (with encrypted SCTP packets),
// or none.
enum RtcKeyExchangeMethod : int64_t {
  RtcKeyExchangeMethodDtls = 1,
  RtcKeyExchangeMethodSdes = 2,
  RtcKeyExchangeMethodNone = 3,
};

// The mode's name as sent to the server: "none" for 3, "sdes" for 2, "dtls" for any other value.
std::string RTCKeyExchangeMethodName(int64_t method);
