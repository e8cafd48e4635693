#pragma once

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checked readers of outside JSON. jsoncpp's as*() throws on a wrong type; these never do:
// a missing key, a non-object container or a value of the wrong type gives absent.
namespace platform {

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const Json::Value* jsonMember(const Json::Value& object, std::string_view key);
// Members of the named type; a wrong type counts as absent.
const Json::Value* jsonObject(const Json::Value& object, std::string_view key);
const Json::Value* jsonArray(const Json::Value& object, std::string_view key);
std::optional<std::string> jsonString(const Json::Value& object, std::string_view key);
// Integers: JSON integers within range, and doubles with no fractional part within range.
std::optional<int64_t> jsonInt64(const Json::Value& object, std::string_view key);
std::optional<uint64_t> jsonUInt64(const Json::Value& object, std::string_view key);
std::optional<double> jsonDouble(const Json::Value& object, std::string_view key);
std::optional<bool> jsonBool(const Json::Value& object, std::string_view key);

// The same conversions on a value itself (array elements, top-level values).
std::optional<std::string> jsonAsString(const Json::Value& value);
std::optional<int64_t> jsonAsInt64(const Json::Value& value);
std::optional<double> jsonAsDouble(const Json::Value& value);
std::optional<bool> jsonAsBool(const Json::Value& value);

// Parses JSON text; absent on any syntax error (never throws).
std::optional<Json::Value> jsonParse(std::string_view text);
// The same, describing the failure in `error` (one line; it does not quote the input).
std::optional<Json::Value> jsonParse(std::string_view text, std::string* error);
// Compact JSON text without whitespace; absent when the value cannot be written.
std::optional<std::string> jsonCompact(const Json::Value& value);

}  // namespace platform
