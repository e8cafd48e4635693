#include <algorithm>
#include <array>
#include <functional>
#include <optional>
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

// A member name found in the text; `end` is just after its closing quote.
struct MemberName {
  size_t end;
};

// The next member name `"name"` at or after `from`.
std::optional<MemberName> findExactName(std::string_view text, size_t from, std::string_view name,
                                        std::string_view quote) {
  const std::string key = std::string(quote) + std::string(name) + std::string(quote);
  const size_t hit = text.find(key, from);
  if (hit == std::string_view::npos) return std::nullopt;
  return MemberName{hit + key.size()};
}

// The next member name that ends in `suffix` (`"video_icePwd"` for "_icePwd") at or after
// `from`. Walking back to the opening quote never passes the previous hit's closing quote, so
// the whole text is read in linear time.
std::optional<MemberName> findNameEndingIn(std::string_view text, size_t from,
                                           std::string_view suffix, std::string_view quote) {
  const std::string tail = std::string(suffix) + std::string(quote);
  for (size_t hit = text.find(tail, from); hit != std::string_view::npos;
       hit = text.find(tail, hit + 1)) {
    size_t open = hit;
    while (open > from && text[open - 1] != '"' && text[open - 1] != '\\') --open;
    if (open >= from + quote.size() && text.substr(open - quote.size(), quote.size()) == quote)
      return MemberName{hit + tail.size()};
  }
  return std::nullopt;
}

using NameFinder = std::function<std::optional<MemberName>(std::string_view text, size_t from)>;

// Masks the string value of every JSON member that `findName` finds ("name":"value"), allowing
// blanks and line breaks around the colon. `quote` is the text's quotation mark: `"` in JSON
// itself, or `\"` in JSON carried as an escaped string inside other JSON. In plain JSON,
// escaped quotes inside the value are skipped over.
std::string maskJsonMembers(std::string_view text, std::string_view quote,
                            const NameFinder& findName) {
  const bool escaped = quote.size() > 1;
  std::string out;
  size_t pos = 0;
  while (std::optional<MemberName> name = findName(text, pos)) {
    size_t cursor = name->end;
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

// Both spellings of a member: in plain JSON and escaped inside a JSON string.
template <typename Find>
std::string maskJsonMembersBothWays(std::string_view text, std::string_view name, Find find) {
  std::string out(text);
  for (std::string_view quote : {std::string_view("\""), std::string_view("\\\"")}) {
    out = maskJsonMembers(
        out, quote, [&](std::string_view t, size_t from) { return find(t, from, name, quote); });
  }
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
  for (std::string_view name : kSecretMembers)
    out = maskJsonMembersBothWays(out, name, findExactName);
  // The data-channel facts name each section's ICE password "<kind>_icePwd" and its DTLS
  // fingerprint or SDES key "<kind>_hash".
  for (std::string_view suffix : {"_icePwd", "_hash"})
    out = maskJsonMembersBothWays(out, suffix, findNameEndingIn);
  return out;
}

}  // namespace platform::log
