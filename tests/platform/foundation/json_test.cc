/*
 * Checks the JSON helpers in both directions: jsonParse turns text into a value, the readers take
 * typed members out of it, and jsonCompact writes it back as text. Failure is a result here, not
 * an exception: text that cannot be parsed, a member of the wrong type and a value with no JSON
 * form are all expected to come back as absent, meaning an empty optional or a null pointer. Most
 * tests run a table of cases, with SCOPED_TRACE naming the failing row. Several writer tests feed
 * the output to jsonParse again and compare, so both halves must agree on number types and
 * escapes.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform {
namespace {

// A bad literal is recorded as a failure with its text, but the test goes on with a null value
// instead of dereferencing an empty optional.
Json::Value parsed(const char* text) {
  auto value = jsonParse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json::Value());
}

// Every reader on every bad shape: absent, never a throw.
TEST(JsonReaders, BadInputGivesAbsentAndNeverThrows) {
  struct Case {
    const char* name;
    Json::Value receiver;
    std::string_view key;
  };
  // NaN and infinity are built by hand because JSON text has no spelling for them; jsonParse is
  // expected to refuse both words.
  Json::Value nan(std::numeric_limits<double>::quiet_NaN());
  Json::Value inf(std::numeric_limits<double>::infinity());
  Json::Value withNan(Json::objectValue);
  withNan["k"] = nan;
  Json::Value withInf(Json::objectValue);
  withInf["k"] = inf;
  const Case cases[] = {
      {"missing key", parsed(R"({"other":1})"), "k"},
      {"null receiver", Json::Value(), "k"},
      {"array receiver", parsed(R"([{"k":1}])"), "k"},
      {"string receiver", Json::Value("k"), "k"},
      {"number receiver", Json::Value(5), "k"},
      {"null member", parsed(R"({"k":null})"), "k"},
      {"nested object member", parsed(R"({"k":{"k":1}})"), "k"},
      {"nested array member", parsed(R"({"k":[1,2]})"), "k"},
      {"NaN member", withNan, "k"},
      {"infinite member", withInf, "k"},
      {"key with a NUL byte differs", parsed(R"({"k":1})"), std::string_view("k\0", 2)},
  };
  // EXPECT_FALSE on an optional asks whether it is empty, so a reader that returned a present 0,
  // "" or false would fail here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW({
      EXPECT_FALSE(jsonString(c.receiver, c.key));
      EXPECT_FALSE(jsonInt64(c.receiver, c.key));
      EXPECT_FALSE(jsonUInt64(c.receiver, c.key));
      EXPECT_FALSE(jsonDouble(c.receiver, c.key));
      EXPECT_FALSE(jsonBool(c.receiver, c.key));
    });
  }
}

TEST(JsonReaders, WrongTypeOfEachReaderIsAbsent) {
  // The members "numstr" and "boolnum" hold values that a lenient reader would convert, "12" to 12
  // and 1 to true. The readers must not convert between JSON types.
  Json::Value v =
      parsed(R"({"s":"text","i":7,"neg":-7,"d":1.5,"b":true,"o":{"x":1},"a":[1],"n":null,)"
             R"("numstr":"12","boolnum":1})");
  EXPECT_FALSE(jsonString(v, "i"));
  EXPECT_FALSE(jsonString(v, "b"));
  EXPECT_FALSE(jsonString(v, "o"));
  EXPECT_FALSE(jsonInt64(v, "s"));
  EXPECT_FALSE(jsonInt64(v, "numstr"));
  EXPECT_FALSE(jsonInt64(v, "b"));
  EXPECT_FALSE(jsonInt64(v, "d"));  // fractional
  EXPECT_FALSE(jsonUInt64(v, "neg"));
  EXPECT_FALSE(jsonDouble(v, "s"));
  EXPECT_FALSE(jsonDouble(v, "b"));
  EXPECT_FALSE(jsonBool(v, "boolnum"));
  EXPECT_FALSE(jsonBool(v, "s"));
  // Object and array readers return pointers, so absence is nullptr. An array asked for as an
  // object, and the reverse, count as a mismatch.
  EXPECT_EQ(jsonObject(v, "a"), nullptr);
  EXPECT_EQ(jsonObject(v, "n"), nullptr);
  EXPECT_EQ(jsonArray(v, "o"), nullptr);
  EXPECT_EQ(jsonArray(v, "s"), nullptr);
  EXPECT_EQ(jsonMember(v, "missing"), nullptr);
  EXPECT_EQ(jsonMember(Json::Value(Json::arrayValue), "s"), nullptr);
}

TEST(JsonReaders, NestedWrongTypesStayAbsent) {
  Json::Value v = parsed(R"({"room":{"users":"not an array","info":[{"id":"x"}]}})");
  const Json::Value* room = jsonObject(v, "room");
  // The pointer is dereferenced below, so a null one has to end the test here.
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(jsonArray(*room, "users"), nullptr);
  const Json::Value* info = jsonArray(*room, "info");
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(jsonInt64((*info)[0], "id"));
  // An array element that is not an object reads as absent.
  EXPECT_FALSE(jsonString(Json::Value(3), "id"));
}

TEST(JsonReaders, ReadsValuesOfTheRightType) {
  Json::Value v =
      parsed(R"({"s":"h\u00e9","e":"","i":-42,"u":18446744073709551615,"d":2.5,"w":3.0,"b":false,)"
             R"("o":{},"a":[]})");
  EXPECT_EQ(jsonString(v, "s"), "h\xC3\xA9");
  // An empty string is present: an empty optional would not compare equal to "". The same holds
  // for false and for the empty object and array below.
  EXPECT_EQ(jsonString(v, "e"), "");
  EXPECT_EQ(jsonInt64(v, "i"), -42);
  EXPECT_EQ(jsonUInt64(v, "u"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(jsonDouble(v, "d"), 2.5);
  // Integers widen to double on request, while the opposite direction works only for a double
  // without a fraction, such as 3.0 below.
  EXPECT_EQ(jsonDouble(v, "i"), -42.0);
  EXPECT_EQ(jsonInt64(v, "w"), 3);  // a double without fraction counts as an integer
  EXPECT_EQ(jsonBool(v, "b"), false);
  EXPECT_NE(jsonObject(v, "o"), nullptr);
  EXPECT_NE(jsonArray(v, "a"), nullptr);
}

TEST(JsonReaders, IntegerRangeLimits) {
  struct Case {
    const char* text;
    std::optional<int64_t> asInt64;
    std::optional<uint64_t> asUInt64;
  };
  // The rows sit on the edges of both types. 9223372036854775808 is 2^63, one above the signed
  // maximum, so only the unsigned reader has it. 1e19 lies between 2^63 (about 9.22e18) and 2^64
  // (about 1.84e19), so it also fits only the unsigned reader, even though it is written as a
  // double. Negative zero counts as plain 0 for both.
  const Case cases[] = {
      {R"({"k":9223372036854775807})", INT64_MAX, 9223372036854775807ULL},
      {R"({"k":-9223372036854775808})", INT64_MIN, std::nullopt},
      {R"({"k":9223372036854775808})", std::nullopt, 9223372036854775808ULL},
      {R"({"k":18446744073709551616})", std::nullopt, std::nullopt},  // parsed as a double 2^64
      {R"({"k":1e19})", std::nullopt, 10000000000000000000ULL},
      {R"({"k":-1e19})", std::nullopt, std::nullopt},
      {R"({"k":1e300})", std::nullopt, std::nullopt},
      {R"({"k":-0.0})", 0, 0},
      {R"({"k":0.5})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value v = parsed(c.text);
    EXPECT_EQ(jsonInt64(v, "k"), c.asInt64);
    EXPECT_EQ(jsonUInt64(v, "k"), c.asUInt64);
    // The conversion that takes the value itself must keep the same limits as the reader that
    // looks it up by key.
    EXPECT_EQ(jsonAsInt64(v["k"]), c.asInt64);
  }
}

TEST(JsonReaders, ValueConversions) {
  EXPECT_EQ(jsonAsString(Json::Value("x")), "x");
  EXPECT_FALSE(jsonAsString(Json::Value(1)));
  // The stored type is unsigned, but 5 fits the signed range, so the number decides and not its
  // storage type.
  EXPECT_EQ(jsonAsInt64(Json::Value(Json::UInt64(5))), 5);
  EXPECT_FALSE(jsonAsInt64(Json::Value("5")));
  EXPECT_FALSE(jsonAsInt64(Json::Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(jsonAsDouble(Json::Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(jsonAsDouble(Json::Value(-std::numeric_limits<double>::infinity())));
  EXPECT_EQ(jsonAsDouble(Json::Value(7)), 7.0);
  EXPECT_EQ(jsonAsBool(Json::Value(true)), true);
  // Neither 0 nor null is taken for false; only a real JSON boolean is read.
  EXPECT_FALSE(jsonAsBool(Json::Value(0)));
  EXPECT_FALSE(jsonAsBool(Json::Value()));
}

TEST(JsonParse, RejectsBadTextWithoutThrowing) {
  // 100,000 open brackets test the nesting depth: a recursive parser without a limit could run out
  // of stack here instead of refusing the text.
  const std::string deep(100000, '[');
  // Strict JSON is expected, so common extensions are refused too: trailing commas, single quotes,
  // comments, NaN and unquoted keys. Anything but whitespace after the first value also makes the
  // whole text invalid.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\":}",
      "{\"a\":1,}",
      "[1,2,]",
      "{'a':1}",
      "{\"a\":1} trailing",
      "{\"a\":1}{\"b\":2}",
      "// comment\n{}",
      "{\"a\":NaN}",
      "{\"a\":Infinity}",
      "{1:2}",
      "{\"a\":\"unterminated}",
      "\xFF\xFE",
      deep,
  };
  for (const auto& text : cases) {
    // Cutting the trace to 40 characters keeps the bracket text from flooding the failure output.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_NO_THROW(EXPECT_FALSE(jsonParse(text)));
  }
}

// 1e400 is beyond the largest double, about 1.8e308, so a careless conversion would yield
// infinity.
TEST(JsonParse, OutOfRangeLiteralNeverReadsAsANumber) {
  // Either the text is refused or the value it gives reads as absent.
  for (const char* text : {R"({"k":1e400})", R"({"k":-1e400})"}) {
    auto v = jsonParse(text);
    if (v) {
      EXPECT_FALSE(jsonDouble(*v, "k")) << text;
      EXPECT_FALSE(jsonInt64(*v, "k")) << text;
    }
  }
}

TEST(JsonParse, AcceptsValidText) {
  auto object = jsonParse(R"( {"a": [1, {"b": null}], "c": "d"} )");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->isObject());
  // A bare number or string is a complete text; the top level need not be an object or array.
  auto top = jsonParse("42");
  ASSERT_TRUE(top);
  EXPECT_EQ(jsonAsInt64(*top), 42);
  auto text = jsonParse(R"("x")");
  ASSERT_TRUE(text);
  EXPECT_EQ(jsonAsString(*text), "x");
  // The text need not be NUL-terminated: only the view is read.
  std::string buffer = R"({"k":1}garbage)";
  // Seven bytes cover exactly {"k":1}. Reading on into "garbage" would make the text invalid and
  // the result absent.
  auto prefix = jsonParse(std::string_view(buffer.data(), 7));
  ASSERT_TRUE(prefix);
  EXPECT_EQ(jsonInt64(*prefix, "k"), 1);
}

TEST(JsonCompact, WritesWithoutWhitespaceInKeyOrder) {
  // Members are added with "zeta" first, yet the expected text has the keys sorted: alpha, list,
  // nested, text, zeta.
  Json::Value v(Json::objectValue);
  v["zeta"] = 1;
  v["alpha"] = "a b";
  v["list"] = Json::Value(Json::arrayValue);
  v["list"].append(1);
  v["list"].append(true);
  v["list"].append(Json::Value());
  v["nested"]["x"] = -2;
  // The two bytes of the accented letter are written as they are, while the quote, backslash and
  // newline must be escaped.
  v["text"] = "h\xC3\xA9\"\\\n";
  auto text = jsonCompact(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"alpha\":\"a b\",\"list\":[1,true,null],\"nested\":{\"x\":-2},"
            "\"text\":\"h\xC3\xA9\\\"\\\\\\n\",\"zeta\":1}");
  EXPECT_EQ(jsonCompact(Json::Value(Json::objectValue)), "{}");
  EXPECT_EQ(jsonCompact(Json::Value(Json::arrayValue)), "[]");
  // Round trip.
  auto back = jsonParse(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JsonCompact, NumbersAndEscapes) {
  struct Case {
    Json::Value value;
    const char* text;
  };
  // 3.0 keeps its ".0" because the value is compared after parsing again, and jsoncpp treats an
  // integer 3 and a double 3.0 as different. 0.1 must come out in short form, not as
  // 0.10000000000000001. The strings carry an explicit length so that the one with a NUL byte is
  // not cut at "nul".
  const Case cases[] = {
      {Json::Value(0.1), "0.1"},
      {Json::Value(3.0), "3.0"},
      {Json::Value(-2.5e-7), "-2.5e-07"},
      {Json::Value(1e300), "1e+300"},
      {Json::Value(Json::Int64(INT64_MIN)), "-9223372036854775808"},
      {Json::Value(Json::UInt64(UINT64_MAX)), "18446744073709551615"},
      {Json::Value(std::string("a\x01\x1f/\t\b\f\r", 8)), "\"a\\u0001\\u001f/\\t\\b\\f\\r\""},
      {Json::Value(std::string("nul\0byte", 8)), "\"nul\\u0000byte\""},
      {Json::Value(), "null"},
      {Json::Value(false), "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = jsonCompact(c.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = jsonParse(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

// One unwritable part, however deep, makes the whole result absent; no partial text is returned.
// Keys are held to valid UTF-8 just like values.
TEST(JsonCompact, UnwritableValuesAreAbsent) {
  Json::Value nan(Json::objectValue);
  nan["a"]["b"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(jsonCompact(nan));
  Json::Value inf(Json::arrayValue);
  inf.append(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(jsonCompact(inf));
  Json::Value badText(Json::objectValue);
  badText["a"] = "\xC3";  // truncated UTF-8 sequence
  EXPECT_FALSE(jsonCompact(badText));
  Json::Value badKey(Json::objectValue);
  badKey["\xFF"] = 1;
  EXPECT_FALSE(jsonCompact(badKey));
  Json::Value deep(Json::arrayValue);
  Json::Value* inner = &deep;
  // append returns the new element, so each round steps one level down. The result is 5,001 arrays
  // inside each other, which the writer must refuse.
  for (int i = 0; i < 5000; ++i) inner = &inner->append(Json::Value(Json::arrayValue));
  EXPECT_FALSE(jsonCompact(deep));
}

}  // namespace
}  // namespace platform
