#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the device-information report says about the machine, read from the running system:
// the name from the kernel's identification and the distribution's release file, the network
// status from the interfaces.
namespace device_info {

// The value of `key` in an os-release text (KEY=value lines, the value bare or quoted);
// absent when the key is missing or its line is malformed.
std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key);

struct SystemIdentity {
  std::optional<std::string> machine;  // the kernel's machine field ("x86_64")
  std::string sysname;                 // "Linux"
  std::string release;                 // kernel release
  std::string osRelease;               // the text of /etc/os-release, empty when unreadable
};

// "<machine> <OS name and version>": the version from PRETTY_NAME, else NAME and VERSION_ID,
// else the kernel's name and release. "linux" when the machine field cannot be read.
std::string deviceNameFrom(const SystemIdentity& identity);

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool hasIpv4 = false;
  bool cellular = false;  // a mobile-broadband modem
};

// "wifi" when a usable interface other than a modem carries IPv4 (a wired or wireless LAN),
// "unknown" (a cellular link of unknown class) when only a modem does, "unreachable" otherwise.
std::string networkStatusFrom(const std::vector<NetworkInterface>& interfaces);

SystemIdentity systemIdentity();
std::vector<NetworkInterface> systemInterfaces();

}  // namespace device_info
