/*
 * Keeps a mutex-guarded, process-wide list of SSRCs waiting to be cleared and builds the engine's
 * version text. QRTCSetting adds to the list or empties it, and Take() uses up one entry per
 * successful call.
 */
#include "platform/webrtc/qrtc_setting.h"

#include <algorithm>

#ifndef RTC_ENGINE_VERSION
#define RTC_ENGINE_VERSION "89.0.0"
#endif
#ifndef RTC_ENGINE_COMMIT
#define RTC_ENGINE_COMMIT "0000000000"
#endif

// The registry is never deleted, so it stays usable while other statics are destroyed at exit.
ClearVideoTransportRegistry& ClearVideoTransportRegistry::Instance() {
  // A function-local static is created once even when several threads ask at the same time.
  static ClearVideoTransportRegistry* registry = new ClearVideoTransportRegistry();
  return *registry;
}

void ClearVideoTransportRegistry::Add(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  ssrcs_.push_back(ssrc);
}

void ClearVideoTransportRegistry::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ssrcs_.clear();
}

bool ClearVideoTransportRegistry::Take(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(ssrcs_.begin(), ssrcs_.end(), ssrc);
  if (it == ssrcs_.end()) return false;
  // Erases one match only: with 7, 7, 9 listed, Take(7) leaves 7, 9.
  ssrcs_.erase(it);
  return true;
}

std::vector<uint32_t> ClearVideoTransportRegistry::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssrcs_;
}

std::string GetNativeGitVersion() { return std::string(RTC_ENGINE_VERSION "_" RTC_ENGINE_COMMIT); }

std::string QRTCSetting::getGitVersion() { return GetNativeGitVersion(); }

void QRTCSetting::clearVideoTransport(int64_t ssrc) {
  // For example, 0x100000005 is listed as 5.
  ClearVideoTransportRegistry::Instance().Add(static_cast<uint32_t>(ssrc & 0xffffffff));
}

void QRTCSetting::destroyVideoTransport() { ClearVideoTransportRegistry::Instance().Clear(); }
