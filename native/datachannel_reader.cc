/*
 * Reads single members of a JSON object into C++ values, substituting a default where a member is
 * absent. Conversion failures are collected instead of returned: the reader keeps the first reason
 * in refusal_ and still hands back 0 or an empty list, so the calling code can run straight
 * through. A caller therefore reads its values first and tests ok() before acting on them. The
 * refusal is not cleared here, so one reader serves one text.
 */
#include "native/datachannel_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>  // std::in_range

#include "platform/foundation/json.h"

namespace {

// Doubles are exact integers only up to 2^53; an id written as a larger double may name
// another user than the one meant.
constexpr double kLargestExactDouble = 9007199254740992.0;

// Static storage lets object() return a reference in the fallback case without pointing at a dead
// temporary.
const Json::Value& emptyObject() {
  static const Json::Value value(Json::objectValue);
  return value;
}

const Json::Value& emptyList() {
  static const Json::Value value(Json::arrayValue);
  return value;
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Reals are truncated toward zero; absent when the truncated value leaves [low, high].
std::optional<double> truncatedReal(const Json::Value& value, double low, double high) {
  std::optional<double> d = platform::jsonAsDouble(value);
  if (!d) return std::nullopt;
  double t = std::trunc(*d);
  if (t < low || t > high) return std::nullopt;
  return t;
}

// An integer member within the range of Int.
template <typename Int>
std::optional<Int> exactInteger(const Json::Value& object, std::string_view key) {
  // Values above the int64_t maximum are valid for uint64_t, so this type cannot take the signed
  // path below.
  if constexpr (std::is_same_v<Int, uint64_t>) {
    return platform::jsonUInt64(object, key);
  } else {
    std::optional<int64_t> value = platform::jsonInt64(object, key);
    if (!value || !std::in_range<Int>(*value)) return std::nullopt;
    return static_cast<Int>(*value);
  }
}

}  // namespace

void DataChannelReader::refuse(std::string reason) {
  // Later reasons are dropped. The reason must not be empty, since ok() judges by the text alone.
  if (refusal_.empty()) refusal_ = std::move(reason);
}

std::string DataChannelReader::string(const Json::Value& object, std::string_view key) {
  if (std::optional<std::string> text = platform::jsonString(object, key)) return *text;
  if (std::optional<bool> flag = platform::jsonBool(object, key)) return *flag ? "true" : "false";
  return std::string();
}

// Absent and null members read as 0 and booleans as 1 or 0, without a refusal. Integers must fit
// Int, and reals lose their fraction first, so 2.9 reads as 2. A string, list or object leaves the
// optional empty, which records the refusal and returns 0.
template <typename Int>
Int DataChannelReader::number(const Json::Value& object, std::string_view key, const char* what) {
  const Json::Value* member = platform::jsonMember(object, key);
  if (member == nullptr || member->isNull()) return 0;
  std::optional<Int> number;
  switch (member->type()) {
    case Json::booleanValue:
      number = platform::jsonAsBool(*member).value_or(false) ? 1 : 0;
      break;
    case Json::intValue:
    case Json::uintValue:
      number = exactInteger<Int>(object, key);
      break;
    case Json::realValue: {
      double low = static_cast<double>(std::numeric_limits<Int>::min());
      // For int32_t the type's maximum is the smaller bound, so 2147483647.5 passes as 2147483647
      // and 2147483648.0 is refused. For uint64_t the 2^53 bound applies; the type's own maximum
      // would round up to 2^64 as a double, which no longer fits the cast.
      double high =
          std::min(static_cast<double>(std::numeric_limits<Int>::max()), kLargestExactDouble);
      if (std::optional<double> t = truncatedReal(*member, low, high))
        number = static_cast<Int>(*t);
      break;
    }
    default:
      break;
  }
  if (!number) refuse(quoted(key) + " is not " + what);
  return number.value_or(0);
}

uint64_t DataChannelReader::unsignedNumber(const Json::Value& object, std::string_view key) {
  return number<uint64_t>(object, key, "an unsigned 64-bit integer");
}

int32_t DataChannelReader::int32Number(const Json::Value& object, std::string_view key) {
  return number<int32_t>(object, key, "a 32-bit integer");
}

bool DataChannelReader::truth(const Json::Value& object, std::string_view key) {
  const Json::Value* member = platform::jsonMember(object, key);
  if (member == nullptr) return false;
  switch (member->type()) {
    case Json::booleanValue:
      return platform::jsonAsBool(*member).value_or(false);
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      // A number that cannot be read as a double counts as true.
      return platform::jsonAsDouble(*member).value_or(1.0) != 0.0;
    case Json::stringValue:
      // Only emptiness matters, so the texts "false" and "0" both read as true.
      return !platform::jsonAsString(*member).value_or(std::string()).empty();
    case Json::arrayValue:
    case Json::objectValue:
      return !member->empty();
    default:
      return false;
  }
}

bool DataChannelReader::has(const Json::Value& object, std::string_view key) const {
  return platform::jsonMember(object, key) != nullptr;
}

const Json::Value& DataChannelReader::object(const Json::Value& object, std::string_view key) {
  // The result points into the caller's document or at the shared empty value, so it must not
  // outlive the document.
  const Json::Value* member = platform::jsonObject(object, key);
  return member != nullptr ? *member : emptyObject();
}

const Json::Value& DataChannelReader::list(const Json::Value& object, std::string_view key) {
  const Json::Value* member = platform::jsonArray(object, key);
  if (member == nullptr) return emptyList();
  // The limit is inclusive: 10000 elements pass, 10001 refuse the text.
  if (member->size() > kMaxListElements) {
    refuse(quoted(key) + " has more than " + std::to_string(kMaxListElements) + " elements");
    return emptyList();
  }
  return *member;
}
