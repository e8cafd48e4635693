/*
 * Describes the machine in two short texts, a device name and a network status. The work is split
 * in two: systemIdentity and systemInterfaces read the kernel, the release file and the interface
 * list into plain structs, and deviceNameFrom and networkStatusFrom derive the texts from those
 * structs without touching the system. No state is kept between calls, so each reading is fresh. A
 * failed read leaves fields empty or absent, and the deriving functions turn that into a fallback
 * text.
 */
#include "common/rtc_device_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace device_info {
namespace {

// The files read here (os-release, a uevent) are a few hundred bytes; anything longer is read
// only this far.
constexpr size_t kMaxFileBytes = 64 * 1024;

// Newlines are not in the set because the caller has already split on them; '\r' is, so files with
// CRLF line ends work too.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A shell-style value: bare, in single quotes (taken literally) or in double quotes (where a
// backslash keeps the next character). Absent when a quote is not closed or text follows it.
std::optional<std::string> unquoted(std::string_view value) {
  if (value.empty() || (value.front() != '"' && value.front() != '\'')) {
    return std::string(value);
  }
  const char quote = value.front();
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == quote) {
      // The closing quote must be the last character: "a"b is rejected whole, not cut to a.
      if (i + 1 != value.size()) return std::nullopt;
      return out;
    }
    // Skipping ahead keeps an escaped quote from ending the value: "a\"b" yields a"b.
    if (quote == '"' && c == '\\' && i + 1 < value.size()) {
      out.push_back(value[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

std::string readSmallFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::string text(kMaxFileBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to what was really read, otherwise a short file would be followed by zero
  // bytes.
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

bool isCellular(const std::string& name) {
  // The name becomes part of a path, so one that could lead to another directory is refused.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  const std::string uevent = readSmallFile(("/sys/class/net/" + name + "/uevent").c_str());
  return uevent.find("DEVTYPE=wwan") != std::string::npos;
}

}  // namespace

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    // The whole key must match, so NAME does not pick up PRETTY_NAME. A space before the equals
    // sign also prevents a match.
    if (equals == std::string_view::npos || line.substr(0, equals) != key) continue;
    // A later assignment wins, as when the file is sourced by a shell.
    found = unquoted(line.substr(equals + 1));
  }
  return found;
}

std::string deviceNameFrom(const SystemIdentity& identity) {
  // Without a machine field the release data is ignored altogether.
  if (!identity.machine || identity.machine->empty()) return "linux";
  std::string system;
  if (auto pretty = osReleaseValue(identity.osRelease, "PRETTY_NAME"); pretty && !pretty->empty()) {
    system = *pretty;
  } else if (auto name = osReleaseValue(identity.osRelease, "NAME"); name && !name->empty()) {
    system = *name;
    if (auto version = osReleaseValue(identity.osRelease, "VERSION_ID"); version) {
      system += " " + *version;
    }
  } else {
    // Last resort, the kernel's own words: "x86_64" with "Linux" and "6.1.0" gives "x86_64 Linux
    // 6.1.0".
    system = identity.sysname;
    if (!identity.release.empty()) system += (system.empty() ? "" : " ") + identity.release;
  }
  return system.empty() ? *identity.machine : *identity.machine + " " + system;
}

std::string networkStatusFrom(const std::vector<NetworkInterface>& interfaces) {
  bool modem = false;
  for (const auto& interface : interfaces) {
    if (!interface.up || !interface.running || interface.loopback || !interface.hasIpv4) continue;
    // One usable non-modem interface settles the answer, whatever the order; a modem is only
    // remembered, since such an interface may still follow.
    if (!interface.cellular) return "wifi";
    modem = true;
  }
  // A modem's radio technology is not visible through the interface: its class is unknown.
  return modem ? "unknown" : "unreachable";
}

SystemIdentity systemIdentity() {
  SystemIdentity identity;
  struct utsname names {};
  if (uname(&names) == 0) {
    identity.machine = names.machine;
    identity.sysname = names.sysname;
    identity.release = names.release;
  }
  identity.osRelease = readSmallFile("/etc/os-release");
  // The second path is tried when the first file is missing and also when it is empty.
  if (identity.osRelease.empty()) identity.osRelease = readSmallFile("/usr/lib/os-release");
  return identity;
}

std::vector<NetworkInterface> systemInterfaces() {
  std::vector<NetworkInterface> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  // Frees the list on every way out, including an exception from the loop.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkInterface interface;
    interface.name = entry->ifa_name;
    interface.up = (entry->ifa_flags & IFF_UP) != 0;
    interface.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    interface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // getifaddrs gives one entry per address, so an interface can appear several times, and only
    // its AF_INET entries count. The address pointer may be null.
    interface.hasIpv4 = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET;
    // The modem test reads a file, so it is made only for entries that networkStatusFrom could
    // use; the others keep cellular false.
    if (interface.hasIpv4 && interface.up && !interface.loopback) {
      interface.cellular = isCellular(interface.name);
    }
    result.push_back(std::move(interface));
  }
  return result;
}

}  // namespace device_info
