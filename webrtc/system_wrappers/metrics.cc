#include "webrtc/system_wrappers/metrics.h"

#include <mutex>

namespace webrtc::metrics {
namespace {

struct Histograms {
  std::mutex mutex;
  std::map<std::string, std::map<int, int>, std::less<>> samples;
};

Histograms& histograms() {
  // Never destroyed: an audio device stopped on an engine thread while the process exits still
  // records its playout figures after function statics have gone.
  static Histograms* const instance = new Histograms();
  return *instance;
}

}  // namespace

void HistogramAdd(std::string_view name, int sample) {
  auto& h = histograms();
  std::lock_guard lock(h.mutex);
  auto it = h.samples.find(name);
  if (it == h.samples.end()) it = h.samples.emplace(std::string(name), std::map<int, int>{}).first;
  ++it->second[sample];
}

std::map<int, int> Samples(std::string_view name) {
  auto& h = histograms();
  std::lock_guard lock(h.mutex);
  const auto it = h.samples.find(name);
  return it == h.samples.end() ? std::map<int, int>{} : it->second;
}

int NumSamples(std::string_view name) {
  int count = 0;
  for (const auto& [sample, times] : Samples(name)) count += times;
  return count;
}

void Reset() {
  auto& h = histograms();
  std::lock_guard lock(h.mutex);
  h.samples.clear();
}

}  // namespace webrtc::metrics
