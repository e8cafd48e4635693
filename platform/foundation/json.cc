#include "platform/foundation/json.h"

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

namespace platform {
namespace {

// 2^63 and 2^64 are exactly representable as doubles; a double d is a valid int64 when
// -2^63 <= d < 2^63 and a valid uint64 when 0 <= d < 2^64.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

bool isIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const char* begin, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (p < e) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (e - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

// True when every number is finite and every string and key is valid UTF-8: what a JSON
// writer can represent faithfully.
bool isWritable(const Json::Value& value, int depth) {
  if (depth > 10000) return false;
  switch (value.type()) {
    case Json::realValue:
      return std::isfinite(value.asDouble());
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      if (!value.getString(&b, &e)) return true;  // null string pointer: written as ""
      return isValidUtf8(b, e);
    }
    case Json::arrayValue:
      for (const auto& element : value) {
        if (!isWritable(element, depth + 1)) return false;
      }
      return true;
    case Json::objectValue:
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* kb = nullptr;
        const char* ke = nullptr;
        kb = it.memberName(&ke);
        if (kb != nullptr && !isValidUtf8(kb, ke)) return false;
        if (!isWritable(*it, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

const Json::Value* jsonMember(const Json::Value& object, std::string_view key) {
  if (!object.isObject()) return nullptr;
  return object.find(key.data(), key.data() + key.size());
}

const Json::Value* jsonObject(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  return member != nullptr && member->isObject() ? member : nullptr;
}

const Json::Value* jsonArray(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  return member != nullptr && member->isArray() ? member : nullptr;
}

std::optional<std::string> jsonString(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  return jsonAsString(*member);
}

std::optional<int64_t> jsonInt64(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  return jsonAsInt64(*member);
}

std::optional<uint64_t> jsonUInt64(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  switch (member->type()) {
    case Json::intValue: {
      Json::Int64 v = member->asInt64();
      if (v < 0) return std::nullopt;
      return static_cast<uint64_t>(v);
    }
    case Json::uintValue:
      return static_cast<uint64_t>(member->asUInt64());
    case Json::realValue: {
      double d = member->asDouble();
      if (!isIntegral(d) || d < 0 || d >= kTwoPow64) return std::nullopt;
      return static_cast<uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> jsonDouble(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  return jsonAsDouble(*member);
}

std::optional<bool> jsonBool(const Json::Value& object, std::string_view key) {
  const Json::Value* member = jsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  return jsonAsBool(*member);
}

std::optional<std::string> jsonAsString(const Json::Value& value) {
  if (!value.isString()) return std::nullopt;
  const char* b = nullptr;
  const char* e = nullptr;
  if (!value.getString(&b, &e)) return std::string();
  return std::string(b, e);
}

std::optional<int64_t> jsonAsInt64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return static_cast<int64_t>(value.asInt64());
    case Json::uintValue: {
      Json::UInt64 v = value.asUInt64();
      if (v > static_cast<Json::UInt64>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(v);
    }
    case Json::realValue: {
      double d = value.asDouble();
      if (!isIntegral(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> jsonAsDouble(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return static_cast<double>(value.asInt64());
    case Json::uintValue:
      return static_cast<double>(value.asUInt64());
    case Json::realValue: {
      // Infinities (from out-of-range literals such as 1e400) and NaN are not usable numbers.
      double d = value.asDouble();
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    default:
      return std::nullopt;
  }
}

std::optional<bool> jsonAsBool(const Json::Value& value) {
  if (!value.isBool()) return std::nullopt;
  return value.asBool();
}

std::optional<Json::Value> jsonParse(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["allowSpecialFloats"] = false;
  builder["failIfExtra"] = true;
  builder["strictRoot"] = false;
  builder["stackLimit"] = 1000;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      return std::nullopt;
    }
    return root;
  } catch (...) {
    // The reader throws when nesting exceeds the stack limit.
    return std::nullopt;
  }
}

std::optional<std::string> jsonCompact(const Json::Value& value) {
  if (!isWritable(value, 0)) return std::nullopt;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  try {
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace platform
