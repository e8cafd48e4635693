/*
 * Reads and writes JSON on top of jsoncpp without letting bad input surface as an exception or a
 * silently altered integer. Lookups go through jsonMember() and then a strict conversion, so a
 * missing member and one of the wrong type both come back empty. Parsing accepts strict JSON only
 * and flattens errors to one line. Writing walks the value recursively and gives up as a whole on
 * anything it cannot represent.
 */
#include "platform/foundation/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "platform/foundation/utf8.h"

namespace platform {
namespace {

// 2^63 and 2^64 are exactly representable as doubles; a double d is a valid int64 when
// -2^63 <= d < 2^63 and a valid uint64 when 0 <= d < 2^64.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// The finite test is needed because truncating an infinity gives the same infinity, which would
// pass as integral.
bool isIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Deeper values than the parser accepts are refused, so that writing never exhausts the stack.
constexpr int kMaxDepth = 1000;

// Escapes only what JSON requires. Other bytes are copied as they are, so the caller must have
// checked that the text is UTF-8.
void writeString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double; keeps a ".0" on integral values so that
// the number reads back as a double, not an integer.
bool writeDouble(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  if (ec != std::errc()) return false;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  out += text;
  // 3.0 comes out of to_chars as "3" and becomes "3.0"; 0.5 and 1e+30 already read back as
  // doubles.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
  return true;
}

// Writes compact JSON; false when the value holds something JSON cannot represent faithfully
// (a non-finite number, text or a key that is not UTF-8) or nests too deeply.
bool writeCompact(const Json::Value& value, std::string& out, int depth) {
  // The root has depth 0. On any failure `out` keeps the part already written, so the caller must
  // discard it.
  if (depth > kMaxDepth) return false;
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      return true;
    case Json::booleanValue:
      out += value.asBool() ? "true" : "false";
      return true;
    case Json::intValue:
      out += std::to_string(value.asInt64());
      return true;
    case Json::uintValue:
      out += std::to_string(value.asUInt64());
      return true;
    case Json::realValue:
      return writeDouble(value.asDouble(), out);
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      std::string_view text;
      // When jsoncpp has no characters to hand out, the text stays empty and is written as "".
      if (value.getString(&b, &e)) text = std::string_view(b, static_cast<size_t>(e - b));
      if (!isValidUtf8(text)) return false;
      writeString(text, out);
      return true;
    }
    case Json::arrayValue: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeCompact(element, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::objectValue: {
      // jsoncpp keeps members in ascending key order; they are written in that order.
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const char* kb = nullptr;
        const char* ke = nullptr;
        // The end pointer gives the key's true length, so a key with an embedded zero byte is not
        // cut short.
        kb = it.memberName(&ke);
        std::string_view key;
        if (kb != nullptr) key = std::string_view(kb, static_cast<size_t>(ke - kb));
        if (!isValidUtf8(key)) return false;
        if (!first) out.push_back(',');
        first = false;
        writeString(key, out);
        out.push_back(':');
        if (!writeCompact(*it, out, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  // Reached only if the type is none of the enumerators above.
  return false;
}

// jsoncpp reports errors over several indented lines; a log line wants one.
std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // A run of white space is only remembered here and written as one space before the next
      // visible character. Leading and trailing space therefore vanish: " a\n  b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.empty()) out = "invalid JSON text";
  return out;
}

}  // namespace

// The result points into `object`, so it is valid only while that value lives and the member stays
// in place. The type is tested first because jsoncpp's find() raises an error on arrays and
// scalars.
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

// Accepts any number that is exactly a uint64, however it is stored: 5 and 5.0 give 5, while -1
// and 5.5 give nothing.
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
      // The range is checked before the cast, since casting a double outside the target's range is
      // undefined behavior.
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
  // Built from both ends, so zero bytes inside the string survive.
  return std::string(b, e);
}

std::optional<int64_t> jsonAsInt64(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return static_cast<int64_t>(value.asInt64());
    case Json::uintValue: {
      Json::UInt64 v = value.asUInt64();
      // Unsigned storage alone is no reason to refuse: 7 passes, 9223372036854775808 is one too
      // large.
      if (v > static_cast<Json::UInt64>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(v);
    }
    case Json::realValue: {
      double d = value.asDouble();
      // The lower bound is inclusive and the upper exclusive, as -2^63 fits and 2^63 does not. The
      // int64 maximum has no exact double and would round up to 2^63, so it cannot serve as the
      // limit.
      if (!isIntegral(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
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

// Takes real booleans only; 1 and "true" give nothing.
std::optional<bool> jsonAsBool(const Json::Value& value) {
  if (!value.isBool()) return std::nullopt;
  return value.asBool();
}

std::optional<Json::Value> jsonParse(std::string_view text) { return jsonParse(text, nullptr); }

// `error` may be null and is written only on failure, so a caller's old text stays after a
// success.
std::optional<Json::Value> jsonParse(std::string_view text, std::string* error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = false;
  builder["allowTrailingCommas"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["allowSpecialFloats"] = false;
  // Anything but white space after the root value, as in `{} x`, fails the parse.
  builder["failIfExtra"] = true;
  // Allows a root that is a plain value such as 5 or "a", not just an object or array.
  builder["strictRoot"] = false;
  // Bounds the reader's recursion on deeply nested input; keep it in step with kMaxDepth, which
  // limits the writer.
  builder["stackLimit"] = 1000;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      if (error != nullptr) *error = oneLine(errors);
      return std::nullopt;
    }
    return root;
  } catch (const std::exception& e) {
    // The reader throws when nesting exceeds the stack limit.
    if (error != nullptr) *error = oneLine(e.what());
    return std::nullopt;
  } catch (...) {
    // Catches what does not derive from std::exception, so a throwing reader still ends in an
    // empty result.
    if (error != nullptr) *error = "unreadable JSON text";
    return std::nullopt;
  }
}

std::optional<std::string> jsonCompact(const Json::Value& value) {
  std::string out;
  // A failed write may leave half a document in `out`, which is dropped here instead of returned.
  if (!writeCompact(value, out, 0)) return std::nullopt;
  return out;
}

}  // namespace platform
