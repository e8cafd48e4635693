#pragma once

#include <map>
#include <string>
#include <string_view>

// The engine's histograms: named counters of samples that the engine records about itself
// (how often a state was found, which error code a platform call gave), kept for the process
// and read by whoever reports them.
namespace webrtc::metrics {

void HistogramAdd(std::string_view name, int sample);
// A yes/no histogram records 1 or 0.
inline void HistogramBoolean(std::string_view name, bool sample) {
  HistogramAdd(name, sample ? 1 : 0);
}

// How often each sample was recorded in the histogram; empty for one never recorded.
std::map<int, int> Samples(std::string_view name);
int NumSamples(std::string_view name);
// Forgets every histogram.
void Reset();

}  // namespace webrtc::metrics
