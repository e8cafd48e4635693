#include "signal/rtc_sdk_version.h"

#include "signal/rtc_build_tag.h"

// Builds the text anew on each call, fixed prefix first.
std::string rtcSdkVersion() { return std::string("ios_") + RTC_BUILD_TAG; }
