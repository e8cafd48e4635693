#pragma once

#include <map>
#include <string>

enum class RTCStatsOutputLevel { Standard = 0, Debug = 1 };

// One legacy statistics report: type ("ssrc", "VideoBwe", "googCandidatePair", ...), id and
// values, every value as text.
class RTCLegacyStatsReport {
 public:
  RTCLegacyStatsReport(double timestamp, std::string type, std::string reportId,
                       std::map<std::string, std::string> values)
      : timestamp_(timestamp),
        type_(std::move(type)),
        reportId_(std::move(reportId)),
        values_(std::move(values)) {}

  // Milliseconds since the Unix epoch.
  double timestamp() const { return timestamp_; }
  const std::string& type() const { return type_; }
  const std::string& reportId() const { return reportId_; }
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  double timestamp_;
  std::string type_;
  std::string reportId_;
  std::map<std::string, std::string> values_;
};
