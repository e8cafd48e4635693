#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The grades one participant broadcasts to the room, as clients write and read them and as the
// room server hands them on under the sender's id.
struct RTCQualityBroadcast {
  int64_t userId = 0;
  int64_t txQuality = 0;
  int64_t rxQuality = 0;

  // Compact JSON: {"type":1,"version":100,"userid":…,"txquality":…,"rxquality":…}.
  std::string jsonText() const;
  // Absent unless the text is an object with "type" 1 and a "version" of any value.
  static std::optional<RTCQualityBroadcast> parse(std::string_view text);
  // The longest message read for a broadcast: one is under 100 bytes.
  static constexpr size_t kMaxMessageSize = 1024;
  // As parse(), for readers of every message of a channel, where a JSON parse of each (up to
  // the channel's largest) would cost the most for the many that are not broadcasts: a message
  // longer than kMaxMessageSize, or whose first byte past JSON whitespace is not '{', is absent
  // unread.
  static std::optional<RTCQualityBroadcast> parseMessage(std::string_view message);
  // Both grades in the range a grade can take.
  bool hasValidGrades() const;
  // Grades in range that describe the participant who sent them: anything else would be shown as
  // some user's network without coming from that user.
  bool isValidFrom(int64_t senderId) const;
};
