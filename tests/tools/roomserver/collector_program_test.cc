// The room server program's log collector: where it listens, and one line for the first report
// of each kind it keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/foundation/rtc_base64.h"
#include "platform/http/http_client.h"
#include "tests/tools/roomserver/server_process.h"

namespace {

using namespace std::chrono_literals;

// The program prints the port directly after this text, so the test both waits for it and reads
// the port from what follows.
constexpr const char* kAnnounced = "log collector on http://127.0.0.1:";

// The target is the tag joined directly to a JSON envelope, encoded as Base64. `message` is pasted
// in as it stands, so a caller passes JSON: an object, or a text with its own quotes such as
// "HANG_UP".
std::string reportTarget(const std::string& tag, int64_t userId, const std::string& message) {
  return "/collect?message=" +
         RTCBase64StringEncoder::base64EncodeString(
             tag + R"({"env":"online","appId":"a","roomId":1234,"timestamp":1,"userId":)" +
             std::to_string(userId) + R"(,"message":)" + message + "}");
}

// A GET whose answer the test waits for.
long get(const std::string& url) {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<long> status;
  platform::HttpClient::shared()->get(url, [&](std::optional<platform::HttpResponse> response,
                                               std::string, std::optional<std::string>) {
    std::lock_guard<std::mutex> lock(mutex);
    // 0 means the request ended without a response; the -1 returned below means no answer came
    // within 10 seconds.
    status = response ? response->statusCode : 0;
    answered.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  answered.wait_for(lock, 10s, [&] { return status.has_value(); });
  return status.value_or(-1);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ReportCollectorProgram, AnnouncesItselfAndTheFirstReportOfEachKind) {
  std::string error;
  auto server = roomserver::test::ServerProcess::start({"--collector-port", "0"}, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_TRUE(server->waitForOutput(kAnnounced)) << server->output();
  const std::string output = server->output();
  const size_t at = output.find(kAnnounced) + std::string(kAnnounced).size();
  // stoi stops at the first character that is not a digit, so output after the port does no harm.
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(output.substr(at)));

  EXPECT_EQ(get(base + reportTarget("[RTC_SLI]", 7, R"({"sli":{"feedId":7}})")), 200);
  // A second report of a kind is still answered with 200, but it must not add a line to the
  // output.
  EXPECT_EQ(get(base + reportTarget("[RTC_SLI]", 8, R"({"sli":{"feedId":8}})")), 200);
  EXPECT_EQ(get(base + reportTarget("[RTC_LOG]", 9, R"("HANG_UP")")), 200);
  EXPECT_EQ(get(base + reportTarget("[RTC_LOG]", 9, R"({"x":1})")), 400);
  // This report was sent after both sli reports, so waiting for its line gives an unwanted second
  // sli line time to show before the counts.
  ASSERT_TRUE(server->waitForOutput("collector: error report received from user 9"))
      << server->output();
  EXPECT_EQ(occurrences(server->output(), "collector: sli report received from user 7"), 1u);
  // Without a user in the text, this count would also catch a line for user 8.
  EXPECT_EQ(occurrences(server->output(), "collector: sli report"), 1u);
}

}  // namespace
