#include "signal/rtc_signal_channel_builder.h"

#include "signal/rtc_signal_channel_ms.h"

// Each call makes a separate channel, owned through the returned pointer.
std::shared_ptr<RtcSignalChannel> RtcSignalChannelBuilder::buildSignalChanelInstance(bool) {
  return std::make_shared<RtcSignalChannelMS>();
}
