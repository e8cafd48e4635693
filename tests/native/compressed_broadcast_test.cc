/*
 * Follows a compressed room event through its stages: base64 text is decoded, inflated up to a
 * size cap, parsed as JSON and delivered as an event. The decoding and inflating functions are
 * first tested alone with exact bytes. The fixture then sends whole messages through
 * RtcDataChannelHandler and checks both the recorded events and the log, since a refused message
 * shows itself only there.
 */
#include "native/compressed_broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/rtc_datachannel_handler.h"
#include "platform/dispatch/dispatch_queue.h"
#include "tests/native/datachannel_test_util.h"
#include "tests/support/core_log_capture.h"
#include "tests/support/main_queue_pump.h"

namespace {

using dctest::base64;
using dctest::compressedBroadcast;
using dctest::deflated;

// Decoding stops at the first foreign character and keeps what came before, with no error. Padding
// is optional: "TWE" holds 18 bits, enough for the two bytes "Ma", while a lone "T" has 6 bits and
// gives nothing.
TEST(BroadcastBase64, DecodesUpToTheFirstCharacterOutsideTheAlphabet) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TQ", "M"},
      {"T", ""},
      {"TWFuTWFu", "ManMan"},
      {"TWFu\nTWFu", "Man"},
      {"TWFu TWFu", "Man"},
      {"TWFu=TWFu", "Man"},
      {"*TWFu", ""},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bytes, DecodeBase64(c.text)) << c.text;
}

// A room event padded to exactly `size` bytes of JSON.
std::string talkingEventOfSize(size_t size) {
  // `size` must be at least the length of head and tail together; the subtraction below is
  // unsigned and would wrap to a huge count.
  std::string head = R"({"event":"talking","list":[{"id":1,"level":2,"order":3}],"pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Result 0 comes with the inflated text, -1 with an output string left as it was. The cap is
// inclusive: exactly kMaxInflatedBroadcast bytes pass, one more is refused.
TEST(BroadcastInflate, InflatesUpToTheCapAndRefusesTheRest) {
  std::string zlib = deflated("{\"event\":\"talking\"}");
  std::string atCap = talkingEventOfSize(kMaxInflatedBroadcast);
  std::string corruptHeader = zlib;
  corruptHeader[0] = '\x00';
  std::string corruptData = zlib;
  // A zlib stream ends with a four-byte checksum, so the sixth byte from the end still belongs to
  // the compressed data.
  corruptData[zlib.size() - 6] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    std::string inflated;
  };
  // Cutting three bytes leaves the data whole but the checksum incomplete, and that is refused
  // too. The first two bytes are the zlib header, hence the cuts at 2.
  const std::vector<Case> cases = {
      {"whole stream", zlib, 0, "{\"event\":\"talking\"}"},
      {"exactly at the cap", deflated(atCap), 0, atCap},
      {"one byte past the cap", deflated(std::string(kMaxInflatedBroadcast + 1, ' ')), -1, ""},
      {"empty", "", -1, ""},
      {"cut short", zlib.substr(0, zlib.size() - 3), -1, ""},
      {"header only", zlib.substr(0, 2), -1, ""},
      {"bad header", corruptHeader, -1, ""},
      {"bad data", corruptData, -1, ""},
      {"raw deflate without header", zlib.substr(2), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that shows whether a failed call touched its output.
    std::string out = "unchanged";
    EXPECT_EQ(c.result, InflateData(c.bytes, out));
    EXPECT_EQ(c.result == 0 ? c.inflated : "unchanged", out);
  }
}

// Binds a recorder to a handler that runs on the main queue; the pump is declared first so that it
// is there before the handler is built.
class BroadcastEvent : public ::testing::Test {
 protected:
  BroadcastEvent() { events.bind(handler); }

  platform::MainQueuePump pump;
  RtcDataChannelHandler handler{platform::DispatchQueue::main()};
  dctest::EventRecorder events;
};

TEST_F(BroadcastEvent, CompressedEventIsDeliveredAndItsSizesLogged) {
  platform::test::CoreLogCapture log(kCoreLogDetail);
  std::string event = R"({"event":"leaved","publisher":3000000002})";
  std::string text = compressedBroadcast(event);
  handler.ProcessMessage(text);
  EXPECT_EQ(std::vector<std::string>{"leaved 3000000002"}, events.events());
  // The first logged size is that of the base64 text as received, not of the decoded bytes; the
  // second is that of the inflated JSON.
  std::string base64Length = std::to_string(base64(deflated(event)).size());
  EXPECT_TRUE(log.contains(
      "ravo deflate message(" + base64Length + " -> " + std::to_string(event.size()) + ") cost:0ms",
      kCoreLogDetail))
      << log.all();
}

// The accepted event has exactly the cap's size and logs nothing at warning level or above. Its
// padding member is ignored.
TEST_F(BroadcastEvent, EventJustUnderTheCapIsDeliveredAndOnePastItRefused) {
  platform::test::CoreLogCapture log(kCoreLogWarning);
  handler.ProcessMessage(compressedBroadcast(talkingEventOfSize(kMaxInflatedBroadcast)));
  EXPECT_EQ(std::vector<std::string>{"talking 1:2:3"}, events.events());
  EXPECT_EQ(0u, log.lines().size()) << log.all();

  events.clear();
  handler.ProcessMessage(compressedBroadcast(talkingEventOfSize(kMaxInflatedBroadcast + 1)));
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(log.contains("uncompress error", kCoreLogError));
}

TEST_F(BroadcastEvent, UndecodableDataIsRefusedWithoutACrash) {
  std::string good = base64(deflated(R"({"event":"leaved","publisher":1})"));
  struct Case {
    const char* name;
    std::string text;
    const char* logged;
  };
  // `data` is inserted as raw JSON, so string cases bring their own quotes and one case can pass
  // an object.
  auto compressed = [](const std::string& data) {
    return R"({"type":"QRTC_SERVER_BROADCAST_EVENT","compressed":true,"data":)" + data + "}";
  };
  // The escaped line break becomes a real one after JSON parsing, so base64 decoding stops after
  // four characters, or three bytes, and the stream is cut short. An empty result counts as a
  // decompression error; only text that isn't JSON gets the parse error.
  const std::vector<Case> cases = {
      {"line break after four characters",
       compressed("\"" + good.substr(0, 4) + "\\n" + good.substr(4) + "\""), "uncompress error"},
      {"truncated", compressed("\"" + good.substr(0, good.size() / 2) + "\""), "uncompress error"},
      {"not base64", compressed("\"!!!!\""), "uncompress error"},
      {"not zlib", compressed("\"" + base64("plain text, not a zlib stream") + "\""),
       "uncompress error"},
      {"data not a string", compressed(R"({"event":"leaved","publisher":1})"), "uncompress error"},
      {"inflates to nothing", compressed("\"" + base64(deflated("")) + "\""), "uncompress error"},
      {"inflates to text that is not JSON", compressed("\"" + base64(deflated("{oops")) + "\""),
       "uncompress parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the single line expected below belongs to this case alone.
    platform::test::CoreLogCapture log(kCoreLogWarning);
    events.clear();
    handler.ProcessMessage(c.text);
    EXPECT_TRUE(events.events().empty());
    ASSERT_EQ(1u, log.lines().size()) << log.all();
    EXPECT_NE(std::string::npos, log.lines()[0].text.find(c.logged));
    EXPECT_EQ(kCoreLogError, log.lines()[0].level);
  }
}

// The flag may be a number: 1 counts as compressed. With an object as data there is no text to
// measure, so both sizes are 0, and the sizes are logged even though the event is refused.
TEST_F(BroadcastEvent, DataThatIsNotAStringLogsZeroSizes) {
  platform::test::CoreLogCapture log(kCoreLogDetail);
  handler.ProcessMessage(R"({"type":"QRTC_SERVER_BROADCAST_EVENT","compressed":1,"data":{}})");
  EXPECT_TRUE(log.contains("ravo deflate message(0 -> 0) cost:0ms")) << log.all();
  EXPECT_TRUE(log.contains("uncompress error"));
}

// Decompression and parsing succeed here; the event is refused because the publisher is a string
// where a number is needed, with a single log line.
TEST_F(BroadcastEvent, CompressedEventWithBadValuesIsRefusedLikeAPlainOne) {
  platform::test::CoreLogCapture log(kCoreLogWarning);
  handler.ProcessMessage(compressedBroadcast(R"({"event":"leaved","publisher":"1"})"));
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(1u, log.count("datachannel message refused"));
}

}  // namespace
