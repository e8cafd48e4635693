/*
 * Takes session descriptions to JSON and back: JSONData writes the text, and
 * descriptionFromJSONDictionary rebuilds the object from the parsed value or returns null when a
 * member does not fit.
 */
#include "common/rtc_session_description_json.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"

namespace {

TEST(SessionDescriptionJSON, WritesAndReadsBack) {
  const std::string text = "v=0\r\nm=audio 9 X 111\r\na=mid:0\r\n";
  RTCSessionDescription answer(RTCSdpType::Answer, text);
  const std::string data = JSONData(answer);
  auto parsed = platform::jsonParse(data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->getMemberNames(), (std::vector<std::string>{"sdp", "type"}));
  EXPECT_EQ(platform::jsonString(*parsed, "type"), "answer");
  EXPECT_EQ(platform::jsonString(*parsed, "sdp"), text);
  // Fixes the output exactly: sdp before type, no spaces, and CR and LF written as escapes.
  EXPECT_EQ(data, R"({"sdp":"v=0\r\nm=audio 9 X 111\r\na=mid:0\r\n","type":"answer"})");

  auto back = descriptionFromJSONDictionary(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type(), RTCSdpType::Answer);
  EXPECT_EQ(back->sdp(), text);
}

TEST(SessionDescriptionJSON, RejectsMissingOrUnknownMembers) {
  const char* texts[] = {
      R"({"sdp":"v=0"})",          R"({"type":"offer"})",         R"({"type":"bogus","sdp":"v=0"})",
      R"({"type":1,"sdp":"v=0"})", R"({"type":"offer","sdp":5})", R"(["offer","v=0"])",
  };
  for (const char* text : texts) {
    auto value = platform::jsonParse(text);
    // All six texts parse as JSON, so null must come from the member checks: a missing member, an
    // unknown type, a number instead of text, or an array at the top.
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(descriptionFromJSONDictionary(*value), nullptr) << text;
  }
  auto offer = platform::jsonParse(R"({"type":"offer","sdp":"v=0\r\n"})");
  ASSERT_TRUE(offer);
  auto description = descriptionFromJSONDictionary(*offer);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->type(), RTCSdpType::Offer);
}

}  // namespace
