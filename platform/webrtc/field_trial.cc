/*
 * Keeps one process-wide text of "key/value/" pairs and answers questions about it. Installing
 * builds a complete new string and swaps a shared pointer to it under a mutex; a lookup copies
 * that pointer under the same mutex and then scans the text without the lock. The readers that
 * take a key find its value first and hand it to a helper or comparison that needs no shared
 * state.
 */
#include "platform/webrtc/field_trial.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "platform/log/log.h"

namespace {

constexpr std::string_view kEnabled = "Enabled";

std::mutex& trialsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Starts as a pointer to an empty string, so lookups dereference it without a null check. Hold
// trialsMutex() while touching the reference, since installing replaces the pointer itself.
std::shared_ptr<const std::string>& installedTrials() {
  static std::shared_ptr<const std::string> trials = std::make_shared<const std::string>();
  return trials;
}

}  // namespace

// {A: 1, B: 2} becomes "A/1/B/2/". Nothing is escaped, so keys and values must not contain '/',
// and an empty value hides the pairs sorted after it because findValueIn stops there.
void RTCInitFieldTrialDictionary(const std::map<std::string, std::string>& fieldTrials) {
  std::string text;
  for (const auto& [key, value] : fieldTrials) {
    text += key;
    text += '/';
    text += value;
    text += '/';
  }
  platform::log::logf(platform::log::Level::Info, "Setting field trial string:%s", text.c_str());
  auto installed = std::make_shared<const std::string>(std::move(text));
  std::lock_guard lock(trialsMutex());
  installedTrials() = std::move(installed);
}

namespace field_trial {

std::shared_ptr<const std::string> currentFieldTrialString() {
  std::lock_guard lock(trialsMutex());
  return installedTrials();
}

// Looking for B in "A/1/B/2/": the first pass reads A and 1 and moves pos to 4, the second reads B
// and returns "2".
std::string findValueIn(std::string_view trials, std::string_view key) {
  size_t pos = 0;
  while (pos < trials.size()) {
    const size_t keyEnd = trials.find('/', pos);
    if (keyEnd == std::string_view::npos) break;
    const size_t valueEnd = trials.find('/', keyEnd + 1);
    // A value counts only with its closing slash: "A/1" holds no pair.
    if (valueEnd == std::string_view::npos) break;
    const std::string_view pairKey = trials.substr(pos, keyEnd - pos);
    const std::string_view pairValue = trials.substr(keyEnd + 1, valueEnd - keyEnd - 1);
    if (pairKey.empty() || pairValue.empty()) break;
    if (pairKey == key) return std::string(pairValue);
    pos = valueEnd + 1;
  }
  return std::string();
}

std::string FindFullName(std::string_view key) {
  // The text stays alive through this copy of its pointer even if another log-in replaces it.
  const auto trials = currentFieldTrialString();
  return findValueIn(*trials, key);
}

bool beginsWithEnabled(std::string_view value) { return value.starts_with(kEnabled); }

bool equalsEnabled(std::string_view value) { return value == kEnabled; }

int32_t decimalOf(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t magnitude = 0;
  // One above the int32 maximum, so that "-2147483648" keeps its exact magnitude. Capping at each
  // digit also keeps the int64 product from overflowing, however long the number; a positive value
  // at the cap is clamped to 2147483647 below.
  constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = std::min(kLimit, magnitude * 10 + (value[i] - '0'));
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  return static_cast<int32_t>(std::clamp<int64_t>(signedValue, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string modeOf(std::string_view value) {
  return value.empty() ? std::string("0") : std::string(value);
}

bool IsEnabled(std::string_view key) { return beginsWithEnabled(FindFullName(key)); }

bool IsEnabledExactly(std::string_view key) { return equalsEnabled(FindFullName(key)); }

// A missing key reads as an empty value, so it matches only if an empty name is listed.
bool ValueIsOneOf(std::string_view key, std::initializer_list<std::string_view> names) {
  const std::string value = FindFullName(key);
  for (std::string_view name : names) {
    if (value == name) return true;
  }
  return false;
}

int32_t DecimalValue(std::string_view key) { return decimalOf(FindFullName(key)); }

std::string ModeValue(std::string_view key) { return modeOf(FindFullName(key)); }

}  // namespace field_trial
