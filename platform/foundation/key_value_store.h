#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Small per-process settings kept in memory only: nothing is written to disk, so nothing an
// earlier run stored can reach a later one. Safe to use from any thread.
class KeyValueStore {
 public:
  // The process's shared store.
  static KeyValueStore& standard();

  std::optional<std::vector<int64_t>> integerArray(const std::string& key) const;
  void setIntegerArray(const std::string& key, std::vector<int64_t> values);
  void removeObject(const std::string& key);
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<int64_t>> integerArrays_;
};

}  // namespace platform
