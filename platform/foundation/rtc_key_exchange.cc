/*
 * Turns a raw integer mode into its lower-case name through a single switch.
 */
#include "platform/foundation/rtc_key_exchange.h"

std::string RTCKeyExchangeMethodName(int64_t method) {
  switch (method) {
    case RtcKeyExchangeMethodNone:
      return "none";
    case RtcKeyExchangeMethodSdes:
      return "sdes";
    default:
      return "dtls";
  }
}
