#pragma once

#include <cstdint>

// The kind of a report to the log collector; the integer travels with every report.
enum RtcReportType : int64_t {
  RtcReportTypeDeviceInfo = 0,
  RtcReportTypeRoomEvent = 1,
  RtcReportTypeCommunicationQuality = 2,
  RtcReportTypeServiceLevel = 3,
  RtcReportTypeErrorInfo = 4,
  RtcReportTypeWeakNetwork = 5,
};

// The tag placed before a report's JSON text; every type without a tag of its own takes the
// quality-control one.
inline const char* rtcReportTag(int64_t type) {
  switch (type) {
    case RtcReportTypeServiceLevel:
      return "[RTC_SLI]";
    case RtcReportTypeErrorInfo:
      return "[RTC_LOG]";
    case RtcReportTypeWeakNetwork:
      return "[RTC_ANTI_WEAK]";
    default:
      return "[RTC_QUALITY_CONTROL]";
  }
}
