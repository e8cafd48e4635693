/*
 * Exercises small stateless helpers: base64, percent encoding, random strings, key exchange names,
 * host lookup, JSON text, splitting and searching. Bad input is mostly expected to give an absent
 * value, and the tables concentrate on the borders between accepted and refused input. Host lookup
 * and JSON parsing also report through the log, so those tests create a LogCapture before the call
 * and then inspect the lines it collected. The lookup tests go through the machine's resolver and
 * therefore depend on how it maps "localhost".
 */
#include "platform/foundation/rtc_utilities.h"

#include <gtest/gtest.h>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/rtc_base64.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "tests/support/log_capture.h"

namespace {

using platform::test::LogCapture;

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(Base64, EncodesRfc4648VectorsAndUtf8Text) {
  struct Case {
    std::string_view text;
    std::string_view base64;
  };
  // The prefixes of "foobar" walk through the padding: one leftover byte gives two characters and
  // "==", two give three and "=", and three fill a group with no padding. Each row is also decoded
  // back.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C", "aMOpbGxvIOS4lueVjA=="},
      {"\xF0\x9F\x98\x80", "8J+YgA=="},  // uses '+' of the standard alphabet
      {"?>?>~~", "Pz4/Pn5+"},            // uses '/' and '+'
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(RTCBase64StringEncoder::base64EncodeString(c.text), c.base64);
    EXPECT_EQ(RTCBase64StringEncoder::base64DecodeString(c.base64), std::string(c.text));
  }
}

TEST(Base64, LongTextStaysOnOneLine) {
  std::string text(1000, 'x');
  std::string encoded = RTCBase64StringEncoder::base64EncodeString(text);
  // 1,000 bytes make 334 groups of three, the last one partly filled, and 334 * 4 is 1336.
  // Inserted line breaks would raise the count.
  EXPECT_EQ(encoded.size(), 1336u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.find('\r'), std::string::npos);
  EXPECT_EQ(RTCBase64StringEncoder::base64DecodeString(encoded), text);
}

TEST(Base64, InvalidInputIsAbsent) {
  // The decoder must be strict, accepting one spelling per text. "Zg==" is "f" with its four
  // unused bits zero; "Zh==" gives the same byte but leaves 0001 over, so it is refused. The last
  // row has an explicit length so that its NUL byte is part of the input.
  const std::string_view cases[] = {
      "Zg",          // missing padding
      "Zg=",         // short padding
      "Zm9v\nYmFy",  // line break
      "Zm9v YmFy",   // space
      "Zm9v-_Fy",    // URL-safe alphabet
      "=Zm9",        // padding first
      "Zg==Zm9v",    // padding in the middle
      "Z===",        // three padding characters
      "Zm=v",        // data after padding
      "Zh==",        // stray bits below the last byte
      "/w==",        // decodes to 0xFF: not UTF-8 text
      std::string_view("Zg\0=", 4),
  };
  for (auto text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(RTCBase64StringEncoder::base64DecodeString(text));
  }
}

TEST(EncodeUrlComponent, EncodesEverythingButTheUnreservedSet) {
  // 62 letters and digits plus "-_.~" make the 66 characters that pass unchanged; the other 190
  // byte values must be encoded.
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {unreserved, unreserved},
      {"a b", "a%20b"},
      {"a&b=c", "a%26b%3Dc"},
      {"!*'();:@&=+$,/?#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D"},
      {"100%", "100%25"},
      {"h\xC3\xA9", "h%C3%A9"},
      {"\xE4\xB8\x96", "%E4%B8%96"},
      {"\xFF\x00\x7F", "%FF%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoded));
    std::string_view text = c.text;
    // A view made from a plain literal ends at the first NUL, which would leave just the FF byte,
    // so this row is given its three bytes explicitly.
    if (c.encoded == "%FF%00%7F") text = std::string_view("\xFF\x00\x7F", 3);
    EXPECT_EQ(RTCUtilities::encodeUrlComponent(text), c.encoded);
  }
  // Every byte outside the 66 characters is encoded.
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    std::string encoded = RTCUtilities::encodeUrlComponent(std::string_view(&c, 1));
    // Looking the byte up in the same string as the table keeps one definition of what stays
    // unencoded.
    if (unreserved.find(c) != std::string::npos) {
      EXPECT_EQ(encoded, std::string(1, c));
    } else {
      EXPECT_EQ(encoded.size(), 3u) << b;
      EXPECT_EQ(encoded[0], '%');
    }
  }
}

TEST(RandomString, LengthAndAlphabet) {
  for (int n : {1, 12, 100, 1000}) {
    std::string s = RTCUtilities::randomStringWithLength(n);
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
  // A length of zero or below gives an empty string rather than an error.
  for (int n : {0, -1, -1000}) EXPECT_EQ(RTCUtilities::randomStringWithLength(n), "");
}

TEST(RandomString, DrawsEveryCharacterWithoutBias) {
  // 124,000 draws: each character is expected 2,000 times (standard deviation about 44); a
  // plain modulo of a random byte would give the first 8 characters about 2,420.
  std::string s = RTCUtilities::randomStringWithLength(124000);
  std::map<char, int> counts;
  for (char c : s) ++counts[c];
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, count] : counts) {
    // The limits lie 250 from the expected 2,000, more than five standard deviations, so a fair
    // generator practically never fails, while the biased count of about 2,420 does.
    EXPECT_GT(count, 1750) << c;
    EXPECT_LT(count, 2250) << c;
  }
  // With 62^12 possible strings, two equal draws in a row point to a generator that repeats
  // itself.
  EXPECT_NE(RTCUtilities::randomStringWithLength(12), RTCUtilities::randomStringWithLength(12));
}

TEST(KeyExchange, MethodNames) {
  struct Case {
    int64_t method;
    const char* name;
  };
  // Only 2 and 3 have names of their own besides "dtls". Everything else tried, including 0, 4,
  // negative numbers and both int64 extremes, falls back to "dtls".
  const Case cases[] = {
      {3, "none"},         {2, "sdes"},         {1, "dtls"},
      {0, "dtls"},         {4, "dtls"},         {-1, "dtls"},
      {INT64_MAX, "dtls"}, {INT64_MIN, "dtls"}, {RtcKeyExchangeMethodNone, "none"}};
  for (const auto& c : cases) EXPECT_EQ(RTCKeyExchangeMethodName(c.method), c.name) << c.method;
  // The numeric values are pinned too, so reordering the constants would show up here.
  EXPECT_EQ(RtcKeyExchangeMethodDtls, 1);
  EXPECT_EQ(RtcKeyExchangeMethodSdes, 2);
  EXPECT_EQ(RtcKeyExchangeMethodNone, 3);
}

TEST(HostResolution, LocalhostResolvesToIpv4) {
  LogCapture logs;
  auto address = RTCUtilities::getIpAddressFromDomain("localhost");
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "127.0.0.1");
  EXPECT_TRUE(logs.contains("get kcp server ip:127.0.0.1"));
  // The cost line is expected after success and after failure alike, so it cannot be used to tell
  // them apart; the "fail to resolve" line can.
  EXPECT_TRUE(logs.contains("get kcp server dns cost: "));
  EXPECT_FALSE(logs.contains("fail to resolve"));
  // A dotted-quad name is its own address.
  EXPECT_EQ(RTCUtilities::getIpAddressFromDomain("10.1.2.3"), "10.1.2.3");
}

TEST(HostResolution, UnresolvableNamesAreAbsent) {
  // Names under .invalid are reserved and never resolve. The 18-byte name is "localhost", a NUL
  // and ".invalid": passed on as a C string it would shrink to "localhost" and wrongly resolve.
  const std::string cases[] = {
      "no-such-host.invalid",
      "",
      "h\xC3\xA9.invalid",
      std::string("localhost\0.invalid", 18),
      "::1",  // an IPv6 address has no IPv4 form
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    // A fresh capture in each round keeps the lines of an earlier name from satisfying the checks.
    LogCapture logs;
    EXPECT_FALSE(RTCUtilities::getIpAddressFromDomain(name));
    EXPECT_TRUE(logs.contains("fail to resolve kcp server dns, switch to tcp mode"));
    EXPECT_TRUE(logs.contains("get kcp server dns cost: "));
  }
}

TEST(JsonStr, CompactTextOfObjectsOnly) {
  Json::Value v(Json::objectValue);
  v["b"] = "x y";
  v["a"]["c"] = Json::Value(Json::arrayValue);
  v["a"]["c"].append(1.5);
  EXPECT_EQ(RTCUtilities::jsonStr(v), R"({"a":{"c":[1.5]},"b":"x y"})");
  EXPECT_EQ(RTCUtilities::jsonStr(Json::Value(Json::objectValue)), "{}");
  // jsonCompact can write null, arrays and strings, but jsonStr is limited to objects, so these
  // are absent.
  EXPECT_FALSE(RTCUtilities::jsonStr(Json::Value()));
  EXPECT_FALSE(RTCUtilities::jsonStr(Json::Value(Json::arrayValue)));
  EXPECT_FALSE(RTCUtilities::jsonStr(Json::Value("text")));
  Json::Value bad(Json::objectValue);
  bad["n"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(RTCUtilities::jsonStr(bad));
}

TEST(DictionaryWithJson, ParsesObjectsAndArrays) {
  LogCapture logs;
  auto object = RTCUtilities::dictionaryWithJSONString(R"({"janus":"ack","n":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["janus"], "ack");
  auto array = RTCUtilities::dictionaryWithJSONData("[1,2]");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->isArray());
  // Success must be silent; the failure test below expects exactly one line for each call.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(DictionaryWithJson, FailureIsAbsentWithErrorLine) {
  // The last three are valid JSON, but a bare number, string or null is refused because only an
  // object or array is accepted.
  const std::string_view cases[] = {"", "{", "not json", "{\"a\":1} x", "42", "\"text\"", "null"};
  for (auto text : cases) {
    SCOPED_TRACE(std::string(text));
    // Both entry points get the same input, and the log line must carry the name of the one that
    // was called.
    for (bool data : {false, true}) {
      LogCapture logs;
      auto value = data ? RTCUtilities::dictionaryWithJSONData(text)
                        : RTCUtilities::dictionaryWithJSONString(text);
      EXPECT_FALSE(value);
      auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, platform::log::Level::Error);
      const std::string& line = lines[0].text;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(line.rfind("(rtc_utilities.cc:", 0), 0u) << line;
      EXPECT_NE(line.find(data ? " dictionaryWithJSONData): Error parsing JSON: "
                               : " dictionaryWithJSONString): Error parsing JSON: "),
                std::string::npos)
          << line;
      // A parser message may span several lines; it has to be flattened to stay one log entry.
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
  }
}

// SDP rewriting depends on empty parts being kept: a final "\r\n" must come back as an empty
// last line, or joining the lines again loses it.
TEST(ComponentsSeparatedByString, KeepsEmptyParts) {
  using Parts = std::vector<std::string>;
  // n separators always give n + 1 parts, so "a=1\r\nb=2\r\n" has three. A lone "\n" does not
  // match "\r\n", and an empty separator returns the text whole.
  const struct {
    const char* text;
    const char* separator;
    Parts parts;
  } cases[] = {
      {"", "\r\n", {""}},
      {"a=1\r\nb=2\r\n", "\r\n", {"a=1", "b=2", ""}},
      {"c=IN IP4  1.2.3.4", " ", {"c=IN", "IP4", "", "1.2.3.4"}},
      {"a\nb", "\r\n", {"a\nb"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTCUtilities::componentsSeparatedByString(c.text, c.separator), c.parts) << c.text;
  }
}

TEST(FindObjectWithPredicate, FirstMatchInOrder) {
  struct User {
    int id;
    std::string name;
  };
  // Two users are named "b", so the id shows that the search stops at the first.
  const std::vector<User> users = {{1, "a"}, {2, "b"}, {3, "b"}};
  auto found =
      RTCUtilities::findObjectWithPredicate(users, [](const User& u) { return u.name == "b"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 2);
  EXPECT_FALSE(
      RTCUtilities::findObjectWithPredicate(users, [](const User& u) { return u.name == "z"; }));

  // The predicate would accept anything, so the absent result can come only from the empty
  // container.
  int calls = 0;
  EXPECT_FALSE(RTCUtilities::findObjectWithPredicate(std::vector<User>{}, [&](const User&) {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 0);

  // Shared records come back as the same object.
  std::list<std::shared_ptr<User>> shared = {std::make_shared<User>(User{7, "x"})};
  auto same = RTCUtilities::findObjectWithPredicate(
      shared, [](const std::shared_ptr<User>& u) { return u->id == 7; });
  ASSERT_TRUE(same);
  // Equal addresses show that the pointer was copied and not the record behind it.
  EXPECT_EQ(same->get(), shared.front().get());

  // JSON arrays work too.
  Json::Value list(Json::arrayValue);
  list.append(Json::Value(Json::objectValue));
  list[0]["id"] = 5;
  auto element = RTCUtilities::findObjectWithPredicate(
      list, [](const Json::Value& v) { return v.isObject() && v.isMember("id"); });
  ASSERT_TRUE(element);
  EXPECT_EQ((*element)["id"], 5);
}

}  // namespace
