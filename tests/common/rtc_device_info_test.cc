/*
 * Table-driven checks of how a Linux host describes itself: one key looked up in os-release text,
 * a device name composed from identity fields, and a network status derived from a list of
 * interfaces. The first two are linked, since the last identity field is os-release text of the
 * same form. The inputs are fixed, so results don't depend on the machine, except for one call
 * that reads the real host.
 */
#include "common/rtc_device_info.h"

#include <gtest/gtest.h>

#include "common/rtc_log_info_reporter.h"

namespace {

using device_info::NetworkInterface;

TEST(ReportDeviceInfo, OsReleaseValues) {
  const std::string text =
      "# a comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "QUOTED=\"a \\\"b\\\" c\"\n"
      "OPEN=\"never closed\n"
      "TRAILING=\"x\" y\n"
      "EMPTY=\n"
      "  SPACED=yes  \r\n"
      "ID=later\n";
  // A null result means no usable value, which differs from an empty one: EMPTY= gives "". ID
  // occurs twice and the later line wins. An unclosed quote or text after the closing quote voids
  // the value, and NAM must not match NAME by prefix.
  const std::pair<const char*, std::optional<std::string>> cases[] = {{"NAME", "Debian GNU/Linux"},
                                                                      {"VERSION_ID", "12"},
                                                                      {"ID", "later"},
                                                                      {"QUOTED", "a \"b\" c"},
                                                                      {"OPEN", std::nullopt},
                                                                      {"TRAILING", std::nullopt},
                                                                      {"EMPTY", ""},
                                                                      {"SPACED", "yes"},
                                                                      {"MISSING", std::nullopt},
                                                                      {"NAM", std::nullopt}};
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(device_info::osReleaseValue(text, key), value) << key;
  }
}

TEST(ReportDeviceInfo, DeviceNames) {
  struct Case {
    device_info::SystemIdentity identity;
    const char* name;
  };
  // PRETTY_NAME beats NAME, and NAME takes VERSION_ID when there is one. Empty os-release text
  // falls back to the second and third fields. Without the first field the result is plain
  // "linux", even though NAME is present.
  const Case cases[] = {
      {{"x86_64", "Linux", "6.1.0", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=x\n"},
       "x86_64 Debian GNU/Linux 12 (bookworm)"},
      {{"aarch64", "Linux", "6.1.0", "NAME=Fedora\nVERSION_ID=40\n"}, "aarch64 Fedora 40"},
      {{"aarch64", "Linux", "6.1.0", "NAME=Arch\n"}, "aarch64 Arch"},
      {{"x86_64", "Linux", "6.1.0", ""}, "x86_64 Linux 6.1.0"},
      {{"x86_64", "", "", ""}, "x86_64"},
      {{std::nullopt, "Linux", "6.1.0", "NAME=Debian\n"}, "linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(device_info::deviceNameFrom(c.identity), c.name) << c.name;
  // The real name varies by host, so it is only required to be non-empty.
  EXPECT_FALSE(RtcLogInfoReporter::deviceName().empty());
}

TEST(ReportDeviceInfo, NetworkStatusFromInterfaces) {
  // Except for down, which clears two flags, each entry differs from ethernet in a single flag, so
  // a wrong status points to that flag.
  const NetworkInterface loopback{"lo", true, true, true, true, false};
  const NetworkInterface ethernet{"eth0", true, true, false, true, false};
  const NetworkInterface down{"eth1", false, false, false, true, false};
  const NetworkInterface notRunning{"eth2", true, false, false, true, false};
  const NetworkInterface ipv6Only{"eth3", true, true, false, false, false};
  const NetworkInterface modem{"wwan0", true, true, false, true, true};
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    const char* status;
  };
  // The modem comes first in the last case, so a result taken from the first usable interface
  // would fail.
  const Case cases[] = {
      {"nothing", {}, "unreachable"},
      {"loopback only", {loopback}, "unreachable"},
      {"unusable interfaces", {loopback, down, notRunning, ipv6Only}, "unreachable"},
      {"a LAN", {loopback, ethernet}, "wifi"},
      {"a modem only", {loopback, modem}, "unknown"},
      {"a modem and a LAN", {modem, ethernet}, "wifi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_info::networkStatusFrom(c.interfaces), c.status) << c.name;
  }
}

}  // namespace
