#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// The capture-time message of H.264 streams: one SEI NAL unit of payload type 5 (user data
// unregistered) whose 16-byte UUID is this, followed by the capture time.
inline constexpr std::array<uint8_t, 16> RTC_SEI_TIMESTAMP_UUID = {
    0x54, 0x80, 0x83, 0x97, 0xf0, 0x23, 0x47, 0x4b, 0xb7, 0xf7, 0x4f, 0x32, 0xb5, 0x4e, 0x06, 0xac};

// Its NAL unit: header, payload type, payload size, UUID, 8 bytes of time, trailing bits.
inline constexpr size_t kSeiTimestampNaluSize = 28;
inline constexpr uint8_t kSeiUserDataUnregistered = 5;
inline constexpr uint8_t kSeiTimestampNalHeader = 0x06;  // nal_ref_idc 0, type 6 (SEI)
inline constexpr uint8_t kSeiTimestampPayloadSize = 24;  // UUID and time
inline constexpr uint8_t kSeiTimestampTrailingBits = 0x80;
// The message behind the NAL header: payload type, payload size, UUID, time, trailing bits.
inline constexpr size_t kSeiTimestampMessageSize = kSeiTimestampNaluSize - 1;
inline constexpr size_t kSeiTimestampUuidOffset = 2;  // in the message
inline constexpr size_t kSeiTimestampTimeOffset = kSeiTimestampUuidOffset + 16;

// The NAL unit that carries `captureTimeMs` (milliseconds since 1970, little-endian). The time
// bytes go out as they are, without emulation-prevention bytes: the other end reads them so.
inline std::array<uint8_t, kSeiTimestampNaluSize> SeiTimestampNalu(int64_t captureTimeMs) {
  std::array<uint8_t, kSeiTimestampNaluSize> nal{};
  nal[0] = kSeiTimestampNalHeader;
  uint8_t* message = nal.data() + 1;
  message[0] = kSeiUserDataUnregistered;
  message[1] = kSeiTimestampPayloadSize;
  std::copy(RTC_SEI_TIMESTAMP_UUID.begin(), RTC_SEI_TIMESTAMP_UUID.end(),
            message + kSeiTimestampUuidOffset);
  for (size_t i = 0; i < 8; ++i)
    message[kSeiTimestampTimeOffset + i] = uint8_t(uint64_t(captureTimeMs) >> (8 * i));
  message[kSeiTimestampMessageSize - 1] = kSeiTimestampTrailingBits;
  return nal;
}

// The capture time of a message (what follows the NAL header, without emulation-prevention
// bytes); none for another message.
inline std::optional<int64_t> ReadSeiTimestampMessage(const uint8_t* message, size_t size) {
  if (size != kSeiTimestampMessageSize || message[0] != kSeiUserDataUnregistered ||
      message[1] != kSeiTimestampPayloadSize ||
      !std::equal(RTC_SEI_TIMESTAMP_UUID.begin(), RTC_SEI_TIMESTAMP_UUID.end(),
                  message + kSeiTimestampUuidOffset))
    return std::nullopt;
  uint64_t time = 0;
  for (size_t i = 0; i < 8; ++i) time |= uint64_t(message[kSeiTimestampTimeOffset + i]) << (8 * i);
  return int64_t(time);
}

// Whether an H.264 NAL unit has the message's size, type and payload size, whatever its UUID.
inline bool HasSeiTimestampShape(const uint8_t* nal, size_t size) {
  return size == kSeiTimestampNaluSize && (nal[0] & 0x1f) == (kSeiTimestampNalHeader & 0x1f) &&
         nal[1] == kSeiUserDataUnregistered && nal[2] == kSeiTimestampPayloadSize;
}

// The capture time of an H.264 NAL unit (without start code) that is the message; none for any
// other.
inline std::optional<int64_t> ReadSeiTimestampNalu(const uint8_t* nal, size_t size) {
  if (!HasSeiTimestampShape(nal, size)) return std::nullopt;
  return ReadSeiTimestampMessage(nal + 1, size - 1);
}
