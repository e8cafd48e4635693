/*
 * Keeps one settings value for the whole process and copies it in and out under a mutex, so a
 * reader gets a complete set that later changes leave alone.
 */
#include "platform/webrtc/packet_network.h"

#include <mutex>

namespace platform::rtc {
namespace {

std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}

PacketNetworkSettings& processSettings() {
  static PacketNetworkSettings settings;
  return settings;
}

}  // namespace

void setPacketNetworkSettings(const PacketNetworkSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex());
  processSettings() = settings;
}

PacketNetworkSettings packetNetworkSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex());
  return processSettings();
}

}  // namespace platform::rtc
