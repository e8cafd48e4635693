#include "common/rtc_log_info_reporter.h"

#include <mutex>

#include "common/rtc_app_cpu_usage.h"
#include "common/rtc_device_info.h"
#include "common/rtc_report_type.h"
#include "platform/foundation/json.h"
#include "platform/foundation/rtc_base64.h"
#include "platform/http/http_client.h"
#include "platform/log/log.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// Never destroyed, as the values below: deliveries on the global queue may still run while the
// process exits.
std::mutex& collectorMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::string& collector() {
  static auto* url = new std::string;
  return *url;
}

}  // namespace

void RtcLogInfoReporter::initializeReporter() {
  logf(Level::Info, "rtc upload: %s", "RtcLogInfoReporter");
}

void RtcLogInfoReporter::deInitialize() {}

void RtcLogInfoReporter::setCollectorUrl(std::string url) {
  std::lock_guard<std::mutex> lock(collectorMutex());
  collector() = std::move(url);
}

std::string RtcLogInfoReporter::collectorUrl() {
  std::lock_guard<std::mutex> lock(collectorMutex());
  return collector();
}

std::string RtcLogInfoReporter::reportUrl(std::string_view jsonText, int64_t type) {
  std::string text = rtcReportTag(type);
  text.append(jsonText);
  return collectorUrl() + "/collect?message=" + RTCBase64StringEncoder::base64EncodeString(text);
}

void RtcLogInfoReporter::deliveryDict(const Json::Value& report, int64_t type) {
  if (auto text = platform::jsonCompact(report)) delivery(*text, type);
}

void RtcLogInfoReporter::delivery(const std::string& text, int64_t type) {
  if (collectorUrl().empty()) return;
  platform::HttpClient::shared()->get(
      reportUrl(text, type),
      [](std::optional<platform::HttpResponse>, std::string, std::optional<std::string> error) {
        if (error) logf(Level::Warning, "failed to send monitor information: %s.", error->c_str());
      });
}

// Its own sampler: each sample covers the time since the previous one of the same reader, and the
// statistics text samples on a period of its own.
long RtcLogInfoReporter::appUsedCPURatio() {
  static RTCAppCpuUsage reports;
  return reports.percent();
}

std::string RtcLogInfoReporter::deviceName() {
  // The machine and its system do not change while the process runs.
  static const auto* name =
      new std::string(device_info::deviceNameFrom(device_info::systemIdentity()));
  return *name;
}

std::string RtcLogInfoReporter::networkStatusString() {
  return device_info::networkStatusFrom(device_info::systemInterfaces());
}
