#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648 (standard alphabet, with padding, on one line).
struct RTCBase64StringEncoder {
  // The Base64 form of the text's bytes (its UTF-8 form).
  static std::string base64EncodeString(std::string_view text);
  // The decoded bytes as text. Absent when the input is not canonical padded Base64 (wrong
  // length, a character outside the alphabet, whitespace, misplaced padding) or when the
  // decoded bytes are not valid UTF-8.
  static std::optional<std::string> base64DecodeString(std::string_view base64);
};
