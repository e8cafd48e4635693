#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Reads one line of a description from left to right, one step at a time, so that a check of
// the line's shape costs one pass over it whatever its length (a backtracking pattern matcher
// recurses once per character and overflows the stack on a long line). Every step consumes
// what it reads only when it succeeds. Character classes are ASCII: "digit" is 0-9, "word" is
// A-Z, a-z, 0-9 and "_", "space" is blank, tab, line feed, vertical tab, form feed and
// carriage return.
class SdpLineScanner {
 public:
  explicit SdpLineScanner(std::string_view line) : rest_(line) {}

  // Consumes `text` when the line continues with it.
  bool literal(std::string_view text) {
    if (!rest_.starts_with(text)) return false;
    rest_.remove_prefix(text.size());
    return true;
  }

  // The same, comparing ASCII letters without case.
  bool literalIgnoringCase(std::string_view text) {
    if (rest_.size() < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (lower(rest_[i]) != lower(text[i])) return false;
    }
    rest_.remove_prefix(text.size());
    return true;
  }

  // Consumes the longest run of digits and returns it; empty when none follows.
  std::string_view digits() { return run(isDigit); }
  std::string_view wordCharacters() { return run(isWord); }
  std::string_view nonSpaces() {
    return run([](char c) { return !isSpace(c); });
  }

  // The part of the line not read yet.
  std::string_view rest() const { return rest_; }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isWord(char c) { return isDigit(c) || isLetter(c) || c == '_'; }
  static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  static bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return SdpLineScanner(a).literalIgnoringCase(b) && a.size() == b.size();
  }

 private:
  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  template <typename Predicate>
  std::string_view run(Predicate belongs) {
    size_t length = 0;
    while (length < rest_.size() && belongs(rest_[length])) ++length;
    std::string_view taken = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return taken;
  }

  std::string_view rest_;
};

}  // namespace platform
