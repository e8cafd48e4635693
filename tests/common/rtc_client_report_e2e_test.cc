// Reports over real HTTP to the local log collector: each type as the reporter delivers it, and
// every report of a room session on the local room server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_log_info_reporter.h"
#include "common/rtc_report_type.h"
#include "platform/foundation/json.h"
#include "platform/foundation/rtc_base64.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "tests/common/client_e2e_fixture.h"
#include "tests/support/log_capture.h"
#include "tools/roomserver/collector.h"

namespace {

using client_test::CollectorFixture;
using roomserver::CollectedReport;

// Wraps a body in the fields that surround a report's message. The type is added to both the
// timestamp and the user id, so no two envelopes of different types are equal: type 4 gives
// timestamp 1700000000004 and user id 104. The delivery test gets the type back as user id minus
// 100.
Json::Value envelope(int64_t type, Json::Value message) {
  Json::Value report(Json::objectValue);
  report["env"] = "online";
  report["appId"] = "app";
  report["roomId"] = 1234;
  report["timestamp"] = Json::UInt64(1700000000000 + type);
  report["userId"] = Json::Int64(100 + type);
  report["message"] = std::move(message);
  return report;
}

Json::Value object(const char* key, Json::Value value) {
  Json::Value o(Json::objectValue);
  o[key] = std::move(value);
  return o;
}

TEST(ReportDelivery, EveryTypeReachesTheCollectorIntact) {
  CollectorFixture fixture;
  ASSERT_TRUE(fixture.started);
  Json::Value device(Json::objectValue);
  device["sdkVersion"] = "v";
  device["networkType"] = "wifi";
  device["device"] = "x86_64 Linux";
  // The error report differs in shape from the others: its message is plain text, and its code and
  // device sit beside the message instead of inside it.
  Json::Value error = envelope(4, "OTHER_ERROR_437");
  error["code"] = 700;
  error["device"] = "x86_64 Linux";
  // Texts whose Base64 holds "+" and "/", which travel unencoded.
  Json::Value event(Json::objectValue);
  // Three "~" in one Base64 group encode as "fn5+" and three "?" as "Pz8/". The groups start at an
  // offset set by the tag and the JSON before them, and a run of five holds one whole group of
  // three at whatever offset it begins.
  event["userName"] = "~~~~~ ????? é";
  event["eventDescription"] = "USER_EVENT_JOINED_7";
  // The index is the report type. The loops below use it both to send and to look up the expected
  // report, so the entries must stay in type order.
  const Json::Value sent[] = {
      envelope(0, object("deviceInfo", device)),
      envelope(1, object("roomEvent", event)),
      envelope(2, object("communicationQualityInfo", Json::Value(Json::objectValue))),
      envelope(3, object("sli", object("feedId", 7))),
      error,
      envelope(5, object("sysInfo", Json::Value(Json::objectValue))),
  };
  for (int64_t type = 0; type <= 5; ++type) RtcLogInfoReporter::deliveryDict(sent[type], type);
  ASSERT_TRUE(fixture.collector.waitForReports(6));
  std::set<int64_t> seen;
  for (const CollectedReport& received : fixture.collector.reports()) {
    // Delivery runs concurrently: reports arrive in any order. The user id tells them apart.
    const int64_t type = received.report["userId"].asInt64() - 100;
    // This has to be an ASSERT, because the type indexes the array of sent reports a few lines
    // down.
    ASSERT_TRUE(type >= 0 && type <= 5) << received.text;
    seen.insert(type);
    EXPECT_EQ(received.tag, rtcReportTag(type)) << type;
    // As text: what was sent unsigned reads back as signed.
    EXPECT_EQ(platform::jsonCompact(received.report), platform::jsonCompact(sent[type])) << type;
    // The decoded text is the tag followed directly by the compact JSON, with nothing in between.
    EXPECT_EQ(received.text, rtcReportTag(type) + *platform::jsonCompact(sent[type])) << type;
  }
  // Six arrivals that include a repeated type would leave the set short, so this also catches one
  // report taking the place of another.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(fixture.collector.rejectedRequests(), 0u);

  const std::string json = *platform::jsonCompact(sent[1]);
  const std::string url = RtcLogInfoReporter::reportUrl(json, RtcReportTypeRoomEvent);
  // Tag and JSON are joined first and encoded as one string. The URL begins with the collector's
  // own address, which shows that the fixture has pointed the reporter there.
  EXPECT_EQ(url, fixture.collector.url() + "/collect?message=" +
                     RTCBase64StringEncoder::base64EncodeString("[RTC_QUALITY_CONTROL]" + json));
  EXPECT_NE(url.find('+'), std::string::npos);
  // The search for "/" starts at the question mark because the address and the path before it have
  // slashes of their own.
  EXPECT_NE(url.find('/', url.find('?')), std::string::npos);
}

TEST(ReportDelivery, TransportFailureIsLoggedAndForgotten) {
  platform::test::LogCapture log;
  CollectorFixture fixture;
  ASSERT_TRUE(fixture.started);
  // The collector is stopped after the fixture is up, so the reporter still has its address but
  // finds nobody listening.
  fixture.collector.stop();
  RtcLogInfoReporter::deliveryDict(envelope(1, object("roomEvent", Json::Value())), 1);
  // Delivery runs in the background, so deliveryDict can return before the failure is known. The
  // test waits for the log line instead of checking it at once.
  EXPECT_TRUE(log.waitFor("failed to send monitor information: "));
}

// Two clients in a room on the local room server with a collector beside it: the reports of
// the whole session arrive, and none of them holds the token, an ICE password or a key.
class ReportEndToEnd : public client_test::ClientEndToEnd {
 protected:
  roomserver::MediaMode media() const override { return roomserver::MediaMode::Engine; }

  // Configures one client completely and connects it as the last step. The call returns before the
  // join is finished, so the caller must pump the main queue until isJoinedRoom. Each client gets
  // its own settings object, which keeps the two parties from sharing settings.
  Party joinReporting(int64_t userId, int64_t keyExchange) {
    Party party;
    auto settings = std::make_shared<RTCSettingContext>();
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               true, settings);
    party.client->setIsEnableMultiStream(true);
    // Error reports go to the service's own hosts unless asked for elsewhere.
    party.client->setIsEnableErrorInfoReportConfirm(true);
    party.client->setKeyExchangeMethod(keyExchange);
    party.client->createPeerConnectionFactory();
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(port_), false);
    party.client->connectToRoomWithId("room-1", userId, "user" + std::to_string(userId), false);
    return party;
  }

  // Every secret the server and the clients exchanged: the token, the ICE passwords and the
  // SDES keys of every description.
  std::set<std::string> exchangedSecrets() const {
    // The set drops duplicates, so a password repeated across sections or messages counts once.
    // Requests are scanned as the text that came in, while the server's messages are turned back
    // into JSON text first.
    std::set<std::string> secrets = {roomserver::kDevelopmentToken};
    std::vector<std::string> texts;
    for (const auto& request : server.allRequests()) texts.push_back(request.text);
    for (uint64_t connection : server.connections()) {
      for (const auto& message : server.sentMessages(connection)) {
        if (auto text = platform::jsonCompact(message)) texts.push_back(*text);
      }
    }
    for (const std::string& text : texts) {
      collectAfter(text, "a=ice-pwd:", secrets);
      collectAfter(text, "inline:", secrets);
    }
    return secrets;
  }

  // Adds the value after each occurrence of the marker. Inside JSON text the line end of an SDP
  // line shows as a backslash escape, so a backslash ends a value just as a real line break does.
  // The bar cuts an SDES key off from the parameters behind it: "inline:KEY|2^31" yields "KEY".
  static void collectAfter(const std::string& text, const std::string& marker,
                           std::set<std::string>& into) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const size_t begin = at + marker.size();
      const size_t end = text.find_first_of("\\\r\n| \"", begin);
      // When no end character follows, npos is passed on as the length and substr takes the rest
      // of the text.
      std::string value = text.substr(begin, end == std::string::npos ? end : end - begin);
      // Very short values are left out, since a few characters could turn up in a report by chance
      // and look like a leak.
      if (value.size() >= 8) into.insert(value);
    }
  }

  // Matches the start of the description, because some events end in a number the test can't know
  // beforehand, such as the handle after "RTCROOM_LOGIN_OK_". Reports with another kind of body
  // give no event and are passed over.
  static bool hasRoomEvent(const std::vector<CollectedReport>& reports, int64_t userId,
                           const std::string& prefix) {
    for (const auto& report : reports) {
      const auto* event = platform::jsonObject(report.report["message"], "roomEvent");
      const auto text = event ? platform::jsonString(*event, "eventDescription") : std::nullopt;
      if (report.report["userId"].asInt64() == userId && text && text->rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  // The service-level report that opens the record of the client's own stream.
  static bool hasEnterBegin(const std::vector<CollectedReport>& reports, int64_t userId) {
    for (const auto& report : reports) {
      const auto* sli = platform::jsonObject(report.report["message"], "sli");
      const auto* event = sli ? platform::jsonObject(*sli, "loginEvent") : nullptr;
      if (report.tag == "[RTC_SLI]" && report.report["userId"].asInt64() == userId && event &&
          platform::jsonString(*event, "type") == "ENTER_BEGIN") {
        return true;
      }
    }
    return false;
  }
  // An error report carries its name as the whole message, so the comparison is exact, unlike the
  // prefix match for room events.
  static bool hasError(const std::vector<CollectedReport>& reports, int64_t userId,
                       const std::string& name) {
    for (const auto& report : reports) {
      if (report.tag == "[RTC_LOG]" && report.report["userId"].asInt64() == userId &&
          report.report["message"] == name) {
        return true;
      }
    }
    return false;
  }

  // As a member of the derived class it is ready before the test body runs and is destroyed before
  // the inherited server.
  CollectorFixture collectorFixture;
};

TEST_F(ReportEndToEnd, SessionReportsArriveWithoutSecrets) {
  ASSERT_TRUE(collectorFixture.started);
  auto& collector = collectorFixture.collector;
  Party a = joinReporting(1001, RtcKeyExchangeMethodDtls);
  // The first client must be in the room before the second one starts. Otherwise it might not see
  // the second one join, and the "USER_EVENT_JOINED_1002" expected below could fail to come.
  ASSERT_TRUE(pump.pumpUntil([&] { return a.client->isJoinedRoom(); }));
  // This client uses SDES, which writes its media keys into the session description as "inline:"
  // values, so the search below has keys to look for as well as ICE passwords.
  Party b = joinReporting(1002, RtcKeyExchangeMethodSdes);
  ASSERT_TRUE(pump.pumpUntil([&] { return b.client->isJoinedRoom(); }));
  ASSERT_TRUE(pump.pumpUntil([&] {
    return a.recorder->has("remote-stream:1002:11") && b.recorder->has("remote-stream:1001:11");
  })) << ::testing::PrintToString(b.recorder->events());

  // The server hangs up on the first client: a session-level error report.
  auto connection = server.connectionOfUser("room-1", 1001);
  ASSERT_TRUE(connection);
  Json::Value hangup(Json::objectValue);
  hangup["janus"] = "hangup";
  hangup["reason"] = "test";
  server.send(*connection, hangup);

  // True once a snapshot of the collected reports holds one of each expected kind. Order doesn't
  // matter, since reports are delivered concurrently.
  const auto arrived = [&](const std::vector<CollectedReport>& reports) {
    return hasRoomEvent(reports, 1001, "RTCROOM_LOGIN_OK_") &&
           hasRoomEvent(reports, 1002, "RTCROOM_LOGIN_OK_") &&
           hasRoomEvent(reports, 1001, "START_PUBLISH_VIDEO_AUDIO") &&
           hasRoomEvent(reports, 1001, "USER_EVENT_JOINED_1002") &&
           hasRoomEvent(reports, 1002, "START_SUBSCRIBE_1001") &&
           hasError(reports, 1001, "HANG_UP") && hasEnterBegin(reports, 1001) &&
           std::any_of(reports.begin(), reports.end(), [](const CollectedReport& r) {
             return platform::jsonObject(r.report["message"], "deviceInfo") != nullptr;
           });
  };
  ASSERT_TRUE(pump.pumpUntil([&] { return arrived(collector.reports()); }))
      << ::testing::PrintToString(collector.reports().size());

  // The secrets are gathered before the clients are released and the reports are read afterwards,
  // so the logout reports are searched too.
  const std::set<std::string> secrets = exchangedSecrets();
  a.client->releaseClient();
  b.client->releaseClient();
  ASSERT_TRUE(collector.waitFor([&](const std::vector<CollectedReport>& reports) {
    return hasRoomEvent(reports, 1001, "RTCROOM_LOGOUT") &&
           hasRoomEvent(reports, 1002, "RTCROOM_LOGOUT");
  }));

  // Two ICE passwords per client at least, and the SDES client's keys.
  EXPECT_GE(secrets.size(), 5u) << ::testing::PrintToString(secrets);
  const auto reports = collector.reports();
  for (const auto& report : reports) {
    EXPECT_EQ(report.report["appId"], "app");
    EXPECT_TRUE(report.report["roomId"].isIntegral());
    for (const std::string& secret : secrets) {
      // The search runs over the decoded text. In the request itself the report is Base64, where a
      // plain search would miss a secret.
      EXPECT_EQ(report.text.find(secret), std::string::npos) << secret << " in " << report.text;
    }
  }
  EXPECT_EQ(collector.rejectedRequests(), 0u);
}

}  // namespace
