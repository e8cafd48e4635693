#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

// Delivers reports to the log collector: each one HTTP GET of "/collect" whose "message" query
// is the Base64 of the report's tag followed by its compact JSON text. There is no retry, no
// queue and no order between reports; the response is ignored.
class RtcLogInfoReporter {
 public:
  RtcLogInfoReporter() = delete;

  static void initializeReporter();
  static void deInitialize();

  // Writes `report` as compact JSON and delivers it; a report that cannot be written is
  // dropped.
  static void deliveryDict(const Json::Value& report, int64_t type);
  // One GET of the collector; a transport failure is logged, nothing else is done with it.
  // Nothing is sent while no collector is set.
  static void delivery(const std::string& text, int64_t type);

  static std::string deviceName();
  // The application's CPU usage in percent since the previous call (100 for one fully used
  // core), -1 when the process's threads cannot be read.
  static long appUsedCPURatio();
  static std::string networkStatusString();

  // Where the reports go: scheme and authority, such as "https://collector.example" or
  // "http://127.0.0.1:8189"; empty (the default) sends nothing, so that no report leaves for a
  // host the application did not name. Process-wide, callable from any thread.
  static void setCollectorUrl(std::string url);
  static std::string collectorUrl();
  // The request URL of a report: the collector, "/collect?message=" and the Base64 text, which
  // is not percent-encoded.
  static std::string reportUrl(std::string_view jsonText, int64_t type);
};
