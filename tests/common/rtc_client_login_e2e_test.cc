// What the application sees when the server's log-in or publish answer is unusable, refused or
// missing: session clients against scripted replies of the local room server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "tests/common/client_e2e_fixture.h"
#include "tests/support/web_socket_test_server.h"
#include "tools/roomserver/room_core.h"

namespace {

using client_test::ClientEndToEnd;
using std::chrono::seconds;

// Each test decides how a room server answers a log-in, a publish or a TLS connection, joins a
// client and pumps the main queue until the outcome shows up in the party's recorder. Outcomes are
// read as signal channel states for the log-in and as stream events for the publish. Replies are
// scripted before the join that triggers them, and time-outs are reached by advancing the pump's
// clock once the request has arrived at the server.
class ClientLogInFailure : public ClientEndToEnd {
 protected:
  // Searches the whole recorded history, so a state that the client has since left still counts.
  static bool hasState(Party& party, int64_t state) {
    auto states = party.recorder->states();
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  bool reachesState(Party& party, int64_t state) {
    return pump.pumpUntil([&] { return hasState(party, state); });
  }

  // A publisher "setuped" whose data is the given object.
  static roomserver::ScriptedResponse loginReply(const std::string& data) {
    Json::Value m(Json::objectValue);
    m["janus"] = "setuped";
    // Text that does not parse becomes a null value, which the next assignment turns into an
    // object holding only "ptype".
    m["data"] = platform::jsonParse(data).value_or(Json::Value());
    m["data"]["ptype"] = "publisher";
    return roomserver::ScriptedResponse::reply(m);
  }
};

TEST_F(ClientLogInFailure, UnusableLogInRepliesAreAFailedConnection) {
  // In order: no session_id at all, a session_id that is a string, and a handle_id with a
  // fraction.
  const char* replies[] = {
      R"({"room":1234,"handle_id":77})",
      R"({"room":1234,"session_id":"5","handle_id":77})",
      R"({"room":1234,"session_id":5,"handle_id":77.5})",
  };
  int64_t userId = 400;
  for (const char* data : replies) {
    SCOPED_TRACE(data);
    server.script("setup", loginReply(data));
    Party party = join(++userId);
    ASSERT_TRUE(reachesState(party, RTCClientSignalStateFailed))
        << ::testing::PrintToString(party.recorder->states());
    // Connected comes before Failed because the socket does open; it is the log-in reply that ends
    // the attempt.
    EXPECT_EQ(party.recorder->states(),
              (std::vector<int64_t>{RTCClientSignalStateConnecting, RTCClientSignalStateConnected,
                                    RTCClientSignalStateFailed}));
    EXPECT_FALSE(party.client->isJoinedRoom());
    party.client->releaseClient();
  }
  // Checked after all three attempts: none of them went on to publish.
  EXPECT_TRUE(server.requestsOfKind("configure").empty());
}

TEST_F(ClientLogInFailure, LogInWithoutAnswerFailsAfterTenSeconds) {
  server.script("setup", roomserver::ScriptedResponse::drop());
  Party party = join(410);
  // The request must be at the server before the clock moves, otherwise the advanced seconds might
  // not count towards its time-out.
  ASSERT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("setup").size() == 1; }));
  pump.advance(seconds(9));
  EXPECT_EQ(party.recorder->states(),
            (std::vector<int64_t>{RTCClientSignalStateConnecting, RTCClientSignalStateConnected}));
  // 9 s + 1 s reaches the ten-second limit; one second earlier the client was still just
  // connected.
  pump.advance(seconds(1));
  ASSERT_TRUE(reachesState(party, RTCClientSignalStateFailed));
  EXPECT_FALSE(party.client->isJoinedRoom());
  party.client->releaseClient();
}

TEST_F(ClientLogInFailure, RefusedLogInReportsTheCodeAndTheFailedConnection) {
  server.script("setup", roomserver::ScriptedResponse::error(roomserver::codes::kUserIdExists,
                                                             "User already exists"));
  Party party = join(420);
  ASSERT_TRUE(reachesState(party, RTCClientSignalStateFailed));
  // Checked without pumping, so the error has to be reported no later than the failed state.
  EXPECT_TRUE(party.recorder->has("error:" + std::to_string(roomserver::codes::kUserIdExists)));
  EXPECT_FALSE(party.client->isJoinedRoom());
  party.client->releaseClient();
}

// The log-in succeeds here and only "configure" fails; the recorder shows this as
// "local-stream:10", where a published stream gives "local-stream:11".
TEST_F(ClientLogInFailure, RefusedOrUnansweredPublishIsAFailedLocalStream) {
  server.script("configure", roomserver::ScriptedResponse::pluginError(437, "Invalid SDP"));
  Party refused = join(430);
  EXPECT_TRUE(pump.pumpUntil([&] { return refused.recorder->has("local-stream:10"); }))
      << ::testing::PrintToString(refused.recorder->events());
  EXPECT_FALSE(refused.recorder->has("local-stream:11"));

  server.script("configure", roomserver::ScriptedResponse::drop());
  Party unanswered = join(431);
  // The first client is still in the room and its refused request is the first of the two, so a
  // count of 2 means the second client's publish has arrived.
  ASSERT_TRUE(pump.pumpUntil([&] { return server.requestsOfKind("configure").size() == 2; }));
  pump.advance(seconds(9));
  EXPECT_FALSE(unanswered.recorder->has("local-stream:10"));
  pump.advance(seconds(1));
  EXPECT_TRUE(pump.pumpUntil([&] { return unanswered.recorder->has("local-stream:10"); }))
      << ::testing::PrintToString(unanswered.recorder->events());
  refused.client->releaseClient();
  unanswered.client->releaseClient();
}

// The session settings carry a private server's certificate authority to the signalling socket.
TEST_F(ClientLogInFailure, PrivateServerIsJoinedOnlyWithItsAuthorityInTheSettings) {
  auto certificates = platform::test::TestCertificates::generate();
  roomserver::RoomServer secure;
  roomserver::RoomServerOptions options;
  options.tlsCertFile = certificates->serverCertificateFile;
  options.tlsKeyFile = certificates->serverKeyFile;
  auto securePort = secure.start(options);
  ASSERT_TRUE(securePort);
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    // Built by hand instead of with join(), because the authority file has to be in the settings
    // before the client is created from them.
    Party party;
    auto settings = std::make_shared<RTCSettingContext>();
    if (trusted) settings->setSignalCaFile(certificates->caFile);
    party.client = RTCClient::initWithDelegate(party.recorder, "app", roomserver::kDevelopmentToken,
                                               false, settings);
    party.client->setIsEnableMultiStream(true);
    party.client->createPeerConnectionFactory();
    // The address is set on the class, not on one client, so it is pointed at the TLS server's
    // port before connecting.
    RTCClient::setSignalServerUrlWithSSL("127.0.0.1", std::to_string(*securePort), true);
    party.client->connectToRoomWithId("room-1", trusted ? 441 : 440, "tls", false);
    // Waits for either outcome, so the run without the authority ends at its failure instead of
    // using up the pump's time limit.
    ASSERT_TRUE(pump.pumpUntil([&] {
      return party.client->isJoinedRoom() || hasState(party, RTCClientSignalStateFailed);
    }));
    EXPECT_EQ(party.client->isJoinedRoom(), trusted);
    party.client->releaseClient();
  }
}

}  // namespace
