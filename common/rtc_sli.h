#pragma once

#include <cstdint>

// A timing record carried with received video; every value in milliseconds, `source` 0 while
// nothing has filled it.
struct RTCSli {
  uint64_t source = 0;
  uint64_t ffPlay = 0;
  uint64_t joinRoomDelay = 0;
  uint64_t encodeCost = 0;
  uint64_t etoS1Rtt = 0;
  uint64_t s1toS2Rtt = 0;
  uint64_t s2toERtt = 0;
  uint64_t decodeCost = 0;
};

// The pair of timing records of one received stream.
struct RTCWatchSli {
  uint64_t source = 0;
  RTCSli watch;
  RTCSli phone;
};
