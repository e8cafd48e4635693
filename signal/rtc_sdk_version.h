#pragma once

#include <string>

// The SDK version text: "ios_" followed by the build tag (the project's version and the source
// revision of the build, "0.1.0-1a2b3c4").
std::string rtcSdkVersion();
