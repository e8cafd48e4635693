#include <array>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace platform::log {
namespace {

constexpr std::string_view kMask = "***";

// Where a secret value that starts at `begin` ends: at the first character in `stops`.
size_t valueEnd(std::string_view text, size_t begin, std::string_view stops) {
  const size_t end = text.find_first_of(stops, begin);
  return end == std::string_view::npos ? text.size() : end;
}

// Replaces every value that follows `marker` (up to a stop character) with its masked form.
std::string maskAfter(std::string_view text, std::string_view marker, std::string_view stops) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(marker, pos);
    if (hit == std::string_view::npos) break;
    const size_t begin = hit + marker.size();
    const size_t end = valueEnd(text, begin, stops);
    out.append(text.substr(pos, begin - pos));
    out.append(maskSecret(text.substr(begin, end - begin)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the string value of JSON members named `name` ("name":"value"), allowing blanks and
// line breaks around the colon. `quote` is the text's quotation mark: `"` in JSON itself, or
// `\"` in JSON carried as an escaped string inside other JSON. In plain JSON, escaped quotes
// inside the value are skipped over.
std::string maskJsonMember(std::string_view text, std::string_view name, std::string_view quote) {
  const std::string key = std::string(quote) + std::string(name) + std::string(quote);
  const bool escaped = quote.size() > 1;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(key, pos);
    if (hit == std::string_view::npos) break;
    size_t cursor = hit + key.size();
    while (cursor < text.size() && isJsonBlank(text[cursor])) ++cursor;
    if (cursor >= text.size() || text[cursor] != ':') {
      out.append(text.substr(pos, cursor - pos));
      pos = cursor;
      continue;
    }
    ++cursor;
    while (cursor < text.size() && isJsonBlank(text[cursor])) ++cursor;
    if (text.substr(cursor, quote.size()) != quote) {
      out.append(text.substr(pos, cursor - pos));
      pos = cursor;
      continue;
    }
    const size_t begin = cursor + quote.size();
    size_t end = begin;
    if (escaped) {
      end = std::min(text.find(quote, begin), text.size());
    } else {
      while (end < text.size() && text[end] != '"') end += (text[end] == '\\') ? 2 : 1;
      end = std::min(end, text.size());
    }
    out.append(text.substr(pos, begin - pos));
    out.append(maskSecret(text.substr(begin, end - begin)));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string maskSecret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() >= 8) return std::string(secret.substr(0, 2)) + std::string(kMask);
  return std::string(kMask);
}

std::string maskSecretsInText(std::string_view text) {
  // "token=" also covers "dest_token=" query values.
  std::string out = maskAfter(text, "token=", "&# \t\r\n\"\\");
  out = maskAfter(out, "a=ice-pwd:", "\r\n\"\\");
  out = maskAfter(out, "inline:", "| \t\r\n\"\\");
  static constexpr std::array<std::string_view, 7> kSecretMembers = {
      "token", "dest_token", "pwd", "ice_pwd", "icePwd", "sdes_key", "key"};
  for (std::string_view name : kSecretMembers) {
    out = maskJsonMember(out, name, "\"");
    out = maskJsonMember(out, name, "\\\"");
  }
  return out;
}

}  // namespace platform::log
