// The log collector: which request targets it keeps, and its answers over real HTTP.
#include "tools/roomserver/collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/foundation/rtc_base64.h"
#include "platform/http/http_client.h"

namespace {

using roomserver::decodeCollectTarget;

// The envelope is left open after its last comma: each case adds its own "message" and the closing
// brace.
constexpr const char* kEnvelope =
    R"({"env":"online","appId":"a","roomId":1234,"timestamp":1700000000000,"userId":7,)";

// The Base64 goes into the query without percent-encoding, so any padding stays a plain "=".
std::string target(const std::string& text) {
  return "/collect?message=" + RTCBase64StringEncoder::base64EncodeString(text);
}

// Each refused case differs from a sound report in one main point, so a failure names the rule
// that broke. The tag decides the type of "message": [RTC_LOG] takes text, the other three known
// tags take an object.
TEST(ReportCollectorDecode, KeepsSoundReportsOnly) {
  // The last brace closes the envelope: the message itself is {"roomEvent":{}}.
  const std::string objectBody = std::string(kEnvelope) + R"("message":{"roomEvent":{}}})";
  // The extra "code" shows that keys outside the required ones are accepted; it is read back at
  // the end of this test.
  const std::string textBody = std::string(kEnvelope) + R"("message":"HANG_UP","code":440})";
  struct Case {
    const char* name;
    std::string target;
    bool kept;
  };
  const Case cases[] = {
      {"room event", target("[RTC_QUALITY_CONTROL]" + objectBody), true},
      {"service level", target("[RTC_SLI]" + objectBody), true},
      {"weak network", target("[RTC_ANTI_WEAK]" + objectBody), true},
      {"error", target("[RTC_LOG]" + textBody), true},
      {"other query keys too", target("[RTC_SLI]" + objectBody) + "&x=1", true},
      {"error with an object", target("[RTC_LOG]" + objectBody), false},
      {"object tag with text", target("[RTC_SLI]" + textBody), false},
      {"unknown tag", target("[RTC_OTHER]" + objectBody), false},
      {"space after the tag", target("[RTC_SLI] " + objectBody), false},
      {"no tag", target(objectBody), false},
      {"not JSON", target("[RTC_SLI]{"), false},
      {"JSON array", target("[RTC_SLI][]"), false},
      {"missing roomId",
       target(R"([RTC_SLI]{"env":"o","appId":"a","timestamp":1,"userId":7,)"
              R"("message":{}})"),
       false},
      {"roomId as text",
       target(R"([RTC_SLI]{"env":"o","appId":"a","roomId":"1","timestamp":1,)"
              R"("userId":7,"message":{}})"),
       false},
      {"negative timestamp",
       target(R"([RTC_SLI]{"env":"o","appId":"a","roomId":1,)"
              R"("timestamp":-1,"userId":7,"message":{}})"),
       false},
      {"env as number",
       target(R"([RTC_SLI]{"env":1,"appId":"a","roomId":1,"timestamp":1,)"
              R"("userId":7,"message":{}})"),
       false},
      {"no message", target(std::string("[RTC_SLI]") + kEnvelope + R"("x":1})"), false},
      {"percent-encoded Base64", "/collect?message=W1JUQ19TTEldeyJ9%3D", false},
      {"not Base64", "/collect?message=***", false},
      {"no message key", "/collect?msg=e30=", false},
      {"two message keys", target("[RTC_SLI]" + objectBody) + "&message=e30=", false},
      {"no query", "/collect", false},
      {"other path", "/other?message=e30=", false},
  };
  // The reason is printed with the case, so a report that was refused by mistake shows why. A
  // refusal must always come with a reason, while an accepted report is not checked for one.
  for (const Case& c : cases) {
    std::string error;
    auto report = decodeCollectTarget(c.target, &error);
    EXPECT_EQ(report.has_value(), c.kept) << c.name << ": " << error;
    if (!c.kept) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
  // The error pointer may be null when the caller wants no reason. The result holds the report in
  // two forms: `text` is the decoded message with its tag still in front, and `report` is the
  // parsed JSON after the tag.
  auto report = decodeCollectTarget(target("[RTC_LOG]" + textBody), nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->tag, "[RTC_LOG]");
  EXPECT_EQ(report->text, "[RTC_LOG]" + textBody);
  EXPECT_EQ(report->report["code"], 440);
  EXPECT_EQ(report->report["message"], "HANG_UP");
}

// Statuses a GET receives, waited for through the client's completion.
class StatusWaiter {
 public:
  // The completion takes the same mutex, so it has to run on another thread than the caller. If it
  // is quick, it blocks until wait_for releases the lock, and the predicate then sees its result.
  long get(const std::string& url) {
    std::unique_lock<std::mutex> lock(mutex_);
    // One waiter serves several requests in turn; without this reset the next wait would end at
    // once with the previous status.
    done_ = false;
    platform::HttpClient::shared()->get(url, [this](std::optional<platform::HttpResponse> response,
                                                    std::string, std::optional<std::string>) {
      std::lock_guard<std::mutex> guard(mutex_);
      // A request that failed without a response counts as answered, with status 0. The last check
      // of the HTTP test relies on this to tell a closed port from a timeout, which gives -1.
      status_ = response ? response->statusCode : 0;
      done_ = true;
      changed_.notify_all();
    });
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
    return done_ ? status_ : -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  long status_ = 0;
};

// Sends one sound report and three bad requests, then compares the collector's list, its counter
// and the handler's calls.
TEST(ReportCollector, AnswersOverHttpAndKeepsWhatItAccepts) {
  roomserver::LogCollector collector;
  std::vector<std::string> handled;
  // The handler writes to `handled` without a lock, so the test reads the vector only after
  // stop().
  collector.setReportHandler(
      [&](const roomserver::CollectedReport& report) { handled.push_back(report.tag); });
  ASSERT_TRUE(collector.start({}));
  EXPECT_EQ(collector.url(), "http://127.0.0.1:" + std::to_string(collector.port()));
  const std::string body = std::string(kEnvelope) + R"("message":{"sli":{"feedId":7}}})";
  StatusWaiter waiter;
  // One request is kept and three are refused. The unknown path gets 404 instead of 400 but counts
  // as rejected as well, which makes the 3 expected below.
  const std::pair<std::string, long> requests[] = {
      {target("[RTC_SLI]" + body), 200},
      {target("[RTC_LOG]" + body), 400},
      {"/collect?message=%%%", 400},
      {"/elsewhere", 404},
  };
  for (const auto& [path, status] : requests) {
    EXPECT_EQ(waiter.get(collector.url() + path), status) << path;
  }
  const auto reports = collector.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].report["message"]["sli"]["feedId"], 7);
  EXPECT_EQ(collector.rejectedRequests(), 3u);
  collector.stop();
  // The handler ran for the accepted report alone: the [RTC_LOG] request was refused before it
  // could reach the handler.
  EXPECT_EQ(handled, std::vector<std::string>{"[RTC_SLI]"});
  // Stopped: nothing listens any more.
  EXPECT_EQ(waiter.get(collector.url() + target("[RTC_SLI]" + body)), 0);
}

// The first collector gets its port from start(), and the second asks for that same number while
// the first still listens. start() reports the failure through an empty result.
TEST(ReportCollector, RefusesAPortInUse) {
  roomserver::LogCollector first;
  auto port = first.start({});
  ASSERT_TRUE(port);
  roomserver::LogCollector second;
  roomserver::LogCollector::Options options;
  options.port = *port;
  EXPECT_FALSE(second.start(options));
}

}  // namespace
