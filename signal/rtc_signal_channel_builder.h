#pragma once

#include <memory>

#include "signal/rtc_signal_channel.h"

// Creates the signalling channel.
class RtcSignalChannelBuilder {
 public:
  // The flag (the owner's multistream setting) is ignored: there is one implementation.
  static std::shared_ptr<RtcSignalChannel> buildSignalChanelInstance(bool isMultiStream);
};
