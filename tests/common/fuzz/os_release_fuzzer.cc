// Feeds arbitrary os-release texts to the device name: the value lookup must end on any text
// and never read past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/rtc_device_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device_info::SystemIdentity identity;
  identity.machine = "x86_64";
  identity.osRelease.assign(reinterpret_cast<const char*>(data), size);
  const std::string name = device_info::deviceNameFrom(identity);
  for (const char* key : {"PRETTY_NAME", "NAME", "VERSION_ID", ""}) {
    (void)device_info::osReleaseValue(identity.osRelease, key);
  }
  if (name.empty()) std::abort();
  return 0;
}
