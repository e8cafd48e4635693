/*
 * Follows a request from its creation to its end. A transaction gets an id, builds the envelope to
 * send and waits in the table until a reply with that id arrives; the reply's kind and content
 * decide whether the success handler, the error handler or neither runs. Replies that settle a
 * request also remove it, while others leave it waiting. The table tests share a fixture that
 * records each handler call, so they can check both which handler ran and what it was given.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_transaction_table.h"

namespace {

// A parse failure is reported together with the text, and the null result lets the test run on.
Json::Value parse(const std::string& text) {
  auto v = platform::jsonParse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json::Value());
}

// Picks the factory by kind; anything but "janus" or "qrtc" makes a plug-in message, whose name
// travels in the body as "request".
std::shared_ptr<RtcJanusTransaction> make(const std::string& kind, const std::string& name) {
  if (kind == "janus") return RtcJanusTransaction::initWithJanus(name);
  if (kind == "qrtc") return RtcJanusTransaction::initWithQrtc(name);
  return RtcJanusTransaction::initWithMessage(name);
}

TEST(Transaction, TidIsTwelveAlphanumerics) {
  auto a = RtcJanusTransaction::initWithJanus("keepalive");
  auto b = RtcJanusTransaction::initWithJanus("keepalive");
  EXPECT_EQ(a->tid().size(), 12u);
  // The cast matters because isalnum() is undefined for negative values, which a plain char can
  // hold.
  for (char c : a->tid()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(a->tid(), b->tid());
  EXPECT_EQ(a->janus(), "keepalive");
  EXPECT_TRUE(a->message().empty());
  EXPECT_TRUE(a->qrtc().empty());
}

TEST(Transaction, Envelope) {
  struct Case {
    const char* name;
    const char* kind;
    const char* request;
    // Absent means no session is known yet. Most requests then give no envelope, but "setup" and
    // "qrtc_join" are sent without one.
    std::optional<int64_t> session;
    const char* body;
    // Merged into the top level of the envelope last, so its keys win: with session 5, an info
    // holding "session_id" 6 gives an envelope with 6. The request name wins over the body in the
    // same way.
    const char* info;
    // Expected envelope without "transaction" (checked separately); null for no envelope.
    const char* expected;
  };
  const Case cases[] = {
      {"keepalive without session", "janus", "keepalive", std::nullopt, "null", "null", nullptr},
      {"plug-in request without session", "message", "configure", std::nullopt, "{}", "{}",
       nullptr},
      {"keepalive", "janus", "keepalive", 99, "null", "null",
       R"({"janus":"keepalive","session_id":99})"},
      {"setup has no session", "janus", "setup", std::nullopt, "{}", "{}", R"({"janus":"setup"})"},
      {"setup ignores a known session", "janus", "setup", 99, R"({"display":"a"})", "{}",
       R"({"janus":"setup","body":{"display":"a"}})"},
      {"qrtc_join has no session", "qrtc", "qrtc_join", std::nullopt, R"({"room":1})", "{}",
       R"({"qrtc":"qrtc_join","body":{"room":1}})"},
      {"other qrtc kinds need a session", "qrtc", "qrtc_other", std::nullopt, "{}", "{}", nullptr},
      {"empty body still carries the request", "message", "unpublish", 5, "{}", "{}",
       R"({"janus":"message","session_id":5,"body":{"request":"unpublish"}})"},
      {"absent body", "message", "unpublish", 5, "null", "null",
       R"({"janus":"message","session_id":5,"body":{"request":"unpublish"}})"},
      {"body that is not an object counts as empty", "message", "start", 5, "[1,2]", "\"x\"",
       R"({"janus":"message","session_id":5,"body":{"request":"start"}})"},
      {"request name replaces one in the body", "message", "configure", 5,
       R"({"request":"other","audio":true})", "{}",
       R"({"janus":"message","session_id":5,"body":{"request":"configure","audio":true}})"},
      {"info keys go to the top level", "message", "configure", 5, "{}",
       R"({"handle_id":7,"jsep":{"type":"offer","sdp":"v=0"}})",
       R"({"janus":"message","session_id":5,"body":{"request":"configure"},"handle_id":7,
           "jsep":{"type":"offer","sdp":"v=0"}})"},
      {"info overwrites session and kind", "janus", "destroy", 5, "{}",
       R"({"session_id":6,"janus":"other"})", R"({"janus":"other","session_id":6})"},
      {"no kind", "message", "", 5, "{}", "{}", nullptr},
      {"no janus kind", "janus", "", 5, "{}", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make(c.kind, c.request);
    const Json::Value body = parse(c.body);
    // The request name is added to the body inside the envelope, so this copy is compared
    // afterwards to show that the caller's value was not changed.
    const Json::Value bodyBefore = body;
    auto envelope = t->getSignalMessageDictWithSessionId(c.session, body, parse(c.info));
    EXPECT_EQ(body, bodyBefore);
    if (!c.expected) {
      EXPECT_FALSE(envelope.has_value());
      continue;
    }
    ASSERT_TRUE(envelope.has_value());
    // The id differs on each run, so it is checked against tid() and then taken out before the
    // rest is compared with fixed JSON.
    EXPECT_EQ((*envelope)["transaction"].asString(), t->tid());
    Json::Value rest = *envelope;
    rest.removeMember("transaction");
    EXPECT_EQ(rest, parse(c.expected)) << platform::jsonCompact(*envelope).value_or("");
  }
}

TEST(Transaction, InfoMayReplaceTheTransactionId) {
  // The id is written before info is merged, so a "transaction" key in info replaces it.
  auto t = RtcJanusTransaction::initWithMessage("start");
  auto envelope =
      t->getSignalMessageDictWithSessionId(1, Json::Value(), parse(R"({"transaction":"mine"})"));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ((*envelope)["transaction"].asString(), "mine");
}

TEST(Transaction, SessionIdKeepsItsFullValue) {
  // Above 2^53, where a double can no longer hold every integer, so a detour through floating
  // point would change the last digits.
  const int64_t big = 8123456789012345678;
  auto envelope = RtcJanusTransaction::initWithJanus("keepalive")
                      ->getSignalMessageDictWithSessionId(big, Json::Value(), Json::Value());
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(platform::jsonInt64(*envelope, "session_id"), big);
}

// Keeps the handler's arguments as optionals, so an absent code or text can be told from 0 or an
// empty string.
struct ErrorCall {
  std::optional<int64_t> code;
  std::optional<std::string> text;
};

TEST(Transaction, InvokeErrorRunsTheHandlerAtMostOnce) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<int64_t> code;
    std::optional<std::string> text;
  };
  // Code and text are read from "data", each only if it has the right type: the string "429" is
  // not converted and counts as absent. The handler runs even when both are absent.
  const Case cases[] = {
      {"code and text", R"({"data":{"error_code":429,"error":"busy"}})", 429, "busy"},
      {"no data", R"({"janus":"error"})", std::nullopt, std::nullopt},
      {"data not an object", R"({"data":[1]})", std::nullopt, std::nullopt},
      {"wrong types", R"({"data":{"error_code":"429","error":5}})", std::nullopt, std::nullopt},
      {"reply not an object", R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = RtcJanusTransaction::initWithMessage("subscribe");
    std::vector<ErrorCall> calls;
    t->setError([&calls](std::optional<int64_t> code, std::optional<std::string> text) {
      calls.push_back({code, text});
      return int64_t(42);
    });
    // The first call returns what the handler returned. It also uses the handler up, so the second
    // call finds none and returns 0.
    EXPECT_EQ(t->invokeError(parse(c.reply)), 42);
    EXPECT_EQ(t->invokeError(parse(c.reply)), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[0].text, c.text);
    EXPECT_FALSE(t->error());
  }
}

TEST(Transaction, InvokeErrorWithoutHandlerOrReply) {
  auto t = RtcJanusTransaction::initWithMessage("subscribe");
  EXPECT_EQ(t->invokeError(parse(R"({"data":{"error_code":1}})")), 0);

  int calls = 0;
  t->setError([&calls](std::optional<int64_t>, std::optional<std::string>) {
    ++calls;
    return int64_t(1);
  });
  // An absent reply calls nothing and keeps the handler for a real one.
  EXPECT_EQ(t->invokeError(Json::Value()), 0);
  EXPECT_EQ(calls, 0);
  // An empty object is a real reply, unlike null, so the handler runs here even though there is
  // nothing to report.
  EXPECT_EQ(t->invokeError(parse("{}")), 1);
  EXPECT_EQ(calls, 1);
}

// Records which handler of which transaction ran with what.
class TableTest : public ::testing::Test {
 protected:
  struct Call {
    std::string tid;
    std::string handler;   // "success" or "error"
    Json::Value argument;  // success: the value passed; error: {"code", "text"}
  };

  // Enters a request with the chosen handlers. They capture a copy of the id and not t, because a
  // handler holding its own transaction would keep it alive for as long as the handler is set.
  std::shared_ptr<RtcJanusTransaction> add(const std::string& name, bool success, bool error) {
    auto t = RtcJanusTransaction::initWithMessage(name);
    const std::string tid = t->tid();
    if (success) {
      t->setSuccess([this, tid](const Json::Value& v) { calls.push_back({tid, "success", v}); });
    }
    if (error) {
      t->setError([this, tid](std::optional<int64_t> code, std::optional<std::string> text) {
        // Absent values leave their keys out, so a call with neither code nor text is recorded as
        // {} and not as a pair of nulls.
        Json::Value v(Json::objectValue);
        if (code) v["code"] = Json::Int64(*code);
        if (text) v["text"] = *text;
        calls.push_back({tid, "error", v});
        return int64_t(0);
      });
    }
    table.add(t);
    return t;
  }

  // The id is known only at run time, so it is added after parsing. The text must hold an object,
  // since a key cannot be set on an array or a string.
  Json::Value reply(const std::string& tid, const std::string& text) {
    Json::Value v = parse(text);
    v["transaction"] = tid;
    return v;
  }

  RtcTransactionTable table;
  std::vector<Call> calls;
};

// An error raised by the plug-in: the reply's kind is "event", and the code and text lie two
// levels down, in "data" inside "plugindata".
constexpr const char* kPluginEvent =
    R"({"janus":"event","plugindata":{"plugin":"videoroom","data":{"videoroom":"event",
        "error_code":428,"error":"no such feed"}}})";

TEST_F(TableTest, SuccessCallsWithTheWholeReplyAndRemoves) {
  auto t = add("setuserattribute", true, true);
  Json::Value r = reply(t->tid(), R"({"janus":"success","data":{"ok":1}})");
  table.handleReply(r);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "success");
  // A "success" reply reaches the handler whole, whereas a plug-in event passes on only its
  // "plugindata".
  EXPECT_EQ(calls[0].argument, r);
  EXPECT_FALSE(table.contains(t->tid()));
}

// An acknowledgement is not the outcome: it calls nothing, and the request waits for the reply
// that decides it, whichever handler that reply is for.
TEST_F(TableTest, AckCallsNothingAndTheFollowingReplyDecides) {
  // The first event has no "error_code" and so counts as success, while the second has one. The
  // "error" reply carries its details under "error" and not "data", yet still goes to the error
  // handler.
  struct Case {
    const char* outcome;
    const char* handler;
  } cases[] = {
      {R"({"janus":"event","plugindata":{"data":{"videoroom":"event","unpublished":"ok"}}})",
       "success"},
      {kPluginEvent, "error"},
      {R"({"janus":"error","error":{"code":458,"reason":"No such session"}})", "error"},
      {R"({"janus":"success"})", "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The fixture lives through all the cases, so the list is emptied to let each case expect
    // exactly one call.
    calls.clear();
    auto t = add("unpublish", true, true);
    table.handleReply(reply(t->tid(), R"({"janus":"ack"})"));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(table.contains(t->tid()));
    table.handleReply(reply(t->tid(), c.outcome));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, c.handler);
    EXPECT_FALSE(table.contains(t->tid()));
  }
}

TEST_F(TableTest, PluginErrorGoesToTheSuccessHandlerOnlyWithoutAnErrorHandler) {
  auto start = add("start", true, false);
  Json::Value event = reply(start->tid(), kPluginEvent);
  table.handleReply(event);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "success");
  // The handler gets the "plugindata" object and not the whole event, so it has to look for the
  // error code itself.
  EXPECT_EQ(calls[0].argument, event["plugindata"]);
  EXPECT_FALSE(table.contains(start->tid()));

  auto relay = add("start_media_relay", true, true);
  table.handleReply(reply(relay->tid(), kPluginEvent));
  // With both handlers set, the "error_code" sends the event to the error handler alone; the count
  // rises from 1 to 2, not to 3.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].handler, "error");
  EXPECT_EQ(calls[1].argument, parse(R"({"code":428,"text":"no such feed"})"));
}

TEST_F(TableTest, RemoveForgetsARequest) {
  auto t = add("getuserattribute", true, true);
  table.remove(t->tid());
  // Removing an id that is not in the table does nothing.
  table.remove("no-such-id");
  // A reply that comes after the removal finds no request, so neither handler runs.
  table.handleReply(reply(t->tid(), R"({"janus":"success"})"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(TableTest, PluginEventWithOnlyAnErrorHandlerInvokesIt) {
  auto t = add("subscribe", false, true);
  table.handleReply(reply(t->tid(), kPluginEvent));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "error");
  EXPECT_EQ(calls[0].argument, parse(R"({"code":428,"text":"no such feed"})"));
  EXPECT_FALSE(table.contains(t->tid()));

  // Without "error_code" the handler still runs, with absent values: the request is over.
  auto u = add("unsubscribe", false, true);
  table.handleReply(
      reply(u->tid(), R"({"janus":"event","plugindata":{"data":{"videoroom":"event"}}})"));
  ASSERT_EQ(calls.size(), 2u);
  // An empty object is how the fixture records a call with both values absent.
  EXPECT_EQ(calls[1].argument, Json::Value(Json::objectValue));
}

TEST_F(TableTest, EventsThatDoNotEndARequestLeaveTheTable) {
  // An event settles a request only when "videoroom" in its plug-in data is "event". These have
  // another value, lack the field or have the wrong shape, and the last three are kinds that do
  // not answer a request.
  const char* replies[] = {
      R"({"janus":"event","jsep":{"type":"offer","sdp":"v=0"},
          "plugindata":{"data":{"videoroom":"attached"}}})",
      R"({"janus":"event","plugindata":{"data":{"started":"ok"}}})",
      R"({"janus":"event"})",
      R"({"janus":"event","plugindata":"videoroom"})",
      R"({"janus":"event","plugindata":{"data":["videoroom"]}})",
      R"({"janus":"webrtcup"})",
      R"({"janus":"media","type":"video"})",
      R"({"janus":"setuped"})",
  };
  // One request goes through the whole list, so a reply that wrongly settled it would also show up
  // in the checks after it.
  auto t = add("subscribe", true, true);
  for (const char* text : replies) {
    SCOPED_TRACE(text);
    table.handleReply(reply(t->tid(), text));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(table.contains(t->tid()));
  }
}

TEST_F(TableTest, ErrorInvokesTheErrorHandlerWithTheWholeReply) {
  auto t = add("start_media_relay", true, true);
  table.handleReply(
      reply(t->tid(), R"({"janus":"error","data":{"error_code":490,"error":"relay"}})"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handler, "error");
  // For an "error" reply the code and text come from the top-level "data", not from "plugindata"
  // as in a plug-in event.
  EXPECT_EQ(calls[0].argument, parse(R"({"code":490,"text":"relay"})"));
  EXPECT_FALSE(table.contains(t->tid()));

  // The success handler does not stand in for a missing error handler here, as it does for a
  // plug-in event. The count stays at 1, but the request is still removed.
  auto quiet = add("getuserattribute", true, false);
  table.handleReply(reply(quiet->tid(), R"({"janus":"error"})"));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(table.contains(quiet->tid()));
}

// Removal depends on the reply and not on a handler having run; otherwise requests sent without
// handlers would pile up.
TEST_F(TableTest, RequestsWithoutHandlersAreStillRemoved) {
  auto a = add("configure", false, false);
  auto b = add("configure", false, false);
  table.handleReply(reply(a->tid(), kPluginEvent));
  table.handleReply(reply(b->tid(), R"({"janus":"success"})"));
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(TableTest, UnknownOrMissingTransactionAndMalformedRepliesChangeNothing) {
  auto t = add("start", true, true);
  // None of these carries the id of the waiting request: it is unknown, missing or a number, or
  // the reply is not an object at all.
  const char* replies[] = {
      R"({"janus":"success","transaction":"unknown"})",
      R"({"janus":"error","transaction":"unknown","data":{"error_code":1}})",
      R"({"janus":"success"})",
      R"({"janus":"success","transaction":12})",
      R"({"janus":5,"transaction":"x"})",
      R"([1,2,3])",
      R"("text")",
      R"(null)",
      R"(17)",
  };
  for (const char* text : replies) {
    SCOPED_TRACE(text);
    table.handleReply(parse(text));
  }
  // These two replies do carry the right id, so only the missing or non-string "janus" stops them
  // from settling the request.
  Json::Value noKind(Json::objectValue);
  noKind["transaction"] = t->tid();
  table.handleReply(noKind);
  Json::Value wrongKind = noKind;
  wrongKind["janus"] = Json::Value(Json::arrayValue);
  table.handleReply(wrongKind);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(table.contains(t->tid()));
  EXPECT_EQ(table.size(), 1u);
}

TEST_F(TableTest, HandlersMayUseTheTable) {
  auto first = RtcJanusTransaction::initWithMessage("start");
  std::string nextTid;
  // The handler calls back into the table while handleReply() is still running. This would hang if
  // the table held a non-recursive lock during the call, so handlers must run with it released.
  first->setSuccess([this, &nextTid](const Json::Value&) {
    auto next = RtcJanusTransaction::initWithMessage("configure");
    nextTid = next->tid();
    table.add(next);
    table.handleReply(Json::Value());
  });
  table.add(first);
  table.handleReply(reply(first->tid(), R"({"janus":"success"})"));
  EXPECT_FALSE(table.contains(first->tid()));
  // The request added by the handler must survive: only the one that was answered is removed.
  EXPECT_TRUE(table.contains(nextTid));
}

TEST(TransactionTable, KeepsAtMostItsCapacityDroppingTheOldest) {
  RtcTransactionTable table(3);
  std::vector<std::shared_ptr<RtcJanusTransaction>> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(RtcJanusTransaction::initWithMessage("configure"));
    table.add(all.back());
  }
  // Five requests into three places push out the two entered first, at indexes 0 and 1, leaving 2,
  // 3 and 4.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.contains(all[0]->tid()));
  EXPECT_FALSE(table.contains(all[1]->tid()));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(table.contains(all[i]->tid())) << i;

  // Entering the same request again does not take a second place.
  table.add(all[2]);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.contains(all[3]->tid()));
  // ...and counts as the newest.
  table.add(RtcJanusTransaction::initWithMessage("configure"));
  // Adding index 2 again changed the order from 2, 3, 4 to 3, 4, 2, so the next new request pushes
  // out 3 and not 2.
  EXPECT_FALSE(table.contains(all[3]->tid()));
  EXPECT_TRUE(table.contains(all[2]->tid()));
}

TEST(TransactionTable, LongSessionOfUnansweredRequestsStaysBounded) {
  RtcTransactionTable table;
  for (int i = 0; i < 10000; ++i) {
    table.add(RtcJanusTransaction::initWithMessage(i % 2 ? "configure" : "start"));
  }
  // Requests that never get a reply are not removed by one, so the capacity is what keeps the
  // table from growing with all 10000.
  EXPECT_EQ(table.size(), RtcTransactionTable::kDefaultCapacity);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
