#pragma once

#include <json/json.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Helpers on strings, arrays and dictionaries shared across the SDK.
struct RTCUtilities {
  // n characters drawn independently and uniformly from a-z, A-Z and 0-9 by a
  // cryptographically strong generator; empty for n <= 0.
  static std::string randomStringWithLength(int n);

  // Percent-encodes every byte except A-Z, a-z, 0-9 and "-_.~" (as %XX, upper-case hex).
  static std::string encodeUrlComponent(std::string_view text);

  // Resolves a host name to its first IPv4 address as dotted-quad text. Blocks the calling
  // thread for the lookup; absent when the name does not resolve to an IPv4 address.
  static std::optional<std::string> getIpAddressFromDomain(const std::string& host);

  // The object as compact JSON text; absent when `object` is not a JSON object or holds
  // something JSON cannot represent (a non-finite number, text that is not UTF-8).
  static std::optional<std::string> jsonStr(const Json::Value& object);

  // Parses JSON text whose top level is an object or an array; absent (with an error log
  // line) otherwise.
  static std::optional<Json::Value> dictionaryWithJSONString(std::string_view text);
  static std::optional<Json::Value> dictionaryWithJSONData(std::string_view data);

  // The parts of `text` between occurrences of `separator`, empty ones included: a text that
  // ends with the separator has an empty last part, an empty text one empty part.
  static std::vector<std::string> componentsSeparatedByString(std::string_view text,
                                                              std::string_view separator);
  // The parts joined with `separator` between each two: the inverse of the split above.
  static std::string componentsJoinedByString(const std::vector<std::string>& parts,
                                              std::string_view separator);

  // The first element of `container`, in order, for which `predicate` holds; absent when none
  // does (and at once for an empty container).
  template <typename Container, typename Predicate>
  static auto findObjectWithPredicate(const Container& container, Predicate&& predicate)
      -> std::optional<std::remove_cvref_t<decltype(*std::begin(container))>> {
    for (auto it = std::begin(container); it != std::end(container); ++it) {
      if (predicate(*it)) return *it;
    }
    return std::nullopt;
  }
};
