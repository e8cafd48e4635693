#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Room events that the server sends compressed: the Base64 text of a zlib stream whose content
// is the event's JSON text.

// The most an event may inflate to; anything longer is refused.
inline constexpr size_t kMaxInflatedBroadcast = 524288;

// Standard Base64, decoded up to the first "=" or the first character outside the alphabet
// (line breaks and spaces included); a last group of 2 or 3 characters gives 1 or 2 bytes, a
// last single character nothing. Never fails.
std::string DecodeBase64(std::string_view text);

// Inflates one zlib stream into `out`: 0 on success, -1 on failure (empty input, a bad header
// or data, a stream cut short, more than kMaxInflatedBroadcast bytes), `out` then unchanged.
int InflateData(std::string_view bytes, std::string& out);

// DecodeBase64, then InflateData.
int DecodeCompressedData(std::string_view base64, std::string& out);
