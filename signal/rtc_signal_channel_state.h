#pragma once

#include <cstdint>

// The signalling channel's connection state, reported through onChannelEstablishWithState and
// returned by signalChannelStates(); the integers are what the channel's owner receives.
enum RtcSignalChannelState : int64_t {
  RtcSignalChannelStateClosed = 200,
  RtcSignalChannelStateConnecting = 201,
  RtcSignalChannelStateOpen = 202,
  RtcSignalChannelStateLost = 203,    // the socket failed with the lost-connection code
  RtcSignalChannelStateFailed = 204,  // the socket failed with any other code
};
