/*
 * Holds named lists of integers in one map behind one mutex. Each method that touches the map
 * locks it for its whole body, so calls from different threads take effect one after another.
 */
#include "platform/foundation/key_value_store.h"

namespace platform {

KeyValueStore& KeyValueStore::standard() {
  static KeyValueStore store;
  return store;
}

std::optional<std::vector<int64_t>> KeyValueStore::integerArray(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = integerArrays_.find(key);
  if (it == integerArrays_.end()) return std::nullopt;
  // The copy is made before the lock is released, so another thread replacing the entry cannot
  // disturb it.
  return it->second;
}

void KeyValueStore::setIntegerArray(const std::string& key, std::vector<int64_t> values) {
  std::lock_guard lock(mutex_);
  integerArrays_[key] = std::move(values);
}

void KeyValueStore::removeObject(const std::string& key) {
  std::lock_guard lock(mutex_);
  integerArrays_.erase(key);
}

bool KeyValueStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return integerArrays_.contains(key);
}

}  // namespace platform
