#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The process-wide list of video SSRCs whose receive buffers are to be cleared. Each entry
// stands for one clear; the same SSRC may be listed more than once.
class ClearVideoTransportRegistry {
 public:
  static ClearVideoTransportRegistry& Instance();

  void Add(uint32_t ssrc);
  void Clear();
  // Removes the first entry equal to the SSRC and answers true; false when not listed.
  bool Take(uint32_t ssrc);
  std::vector<uint32_t> Entries() const;

 private:
  ClearVideoTransportRegistry() = default;
  mutable std::mutex mutex_;
  std::vector<uint32_t> ssrcs_;
};

// The engine's build version: "<major>.<minor>.<patch>_<10 hex digits of the commit>".
std::string GetNativeGitVersion();

// Engine settings reached by the session layers.
class QRTCSetting {
 public:
  static std::string getGitVersion();
  // Only the low 32 bits of the SSRC are kept.
  static void clearVideoTransport(int64_t ssrc);
  static void destroyVideoTransport();
};
