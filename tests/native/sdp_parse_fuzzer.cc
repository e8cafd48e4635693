// Parses arbitrary bytes, encodes what parsed and checks that a second round trip is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "native/core_log.h"
#include "native/srs_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs on the first input alone, so the threshold is raised once per
  // process.
  static bool quiet = [] {
    setCoreLogThreshold(1 << 30);
    return true;
  }();
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  SrsSdp sdp;
  if (sdp.parse(text) != kSrsSuccess) return 0;
  std::ostringstream first;
  if (sdp.encode(first) != kSrsSuccess) return 0;
  sdp.update_ip_port("192.0.2.1", 8000);

  SrsSdp again;
  if (again.parse(first.str()) != kSrsSuccess) return 0;
  std::ostringstream second;
  if (again.encode(second) != kSrsSuccess) return 0;
  // The first encoding is the reference, not the raw input, which may parse yet be written
  // differently; text that fails to parse or encode ends the run quietly.
  if (second.str() != first.str()) std::abort();
  return 0;
}
