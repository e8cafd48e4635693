#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The capture-time message of H.264 streams: one SEI NAL unit of payload type 5 (user data
// unregistered) whose 16-byte UUID is this, followed by the capture time.
inline constexpr std::array<uint8_t, 16> RTC_SEI_TIMESTAMP_UUID = {
    0x54, 0x80, 0x83, 0x97, 0xf0, 0x23, 0x47, 0x4b, 0xb7, 0xf7, 0x4f, 0x32, 0xb5, 0x4e, 0x06, 0xac};

// Its NAL unit: header, payload type, payload size, UUID, 8 bytes of time, trailing bits.
inline constexpr size_t kSeiTimestampNaluSize = 28;
inline constexpr uint8_t kSeiUserDataUnregistered = 5;
