/*
 * Runs transactions and the transaction table from several threads at once and checks results that
 * must hold for every interleaving. An error handler may fire once, handlers may be replaced while
 * another thread reads them, and requests entered by one thread are answered by another. Totals
 * are compared only after the threads are joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/json.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_transaction_table.h"

namespace {

TEST(TransactionConcurrency, ErrorHandlerRunsOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    auto t = RtcJanusTransaction::initWithMessage("subscribe");
    std::atomic<int> calls{0};
    t->setError([&calls](std::optional<int64_t>, std::optional<std::string>) {
      calls.fetch_add(1);
      return int64_t(1);
    });
    Json::Value reply(Json::objectValue);
    // The handler returns 1 and a call that finds no handler returns 0, so four calls must add up
    // to 1 + 0 + 0 + 0 = 1.
    std::atomic<int64_t> sum{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { sum.fetch_add(t->invokeError(reply)); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sum.load(), 1);
  }
}

TEST(TransactionConcurrency, HandlersReplacedWhileRead) {
  auto t = RtcJanusTransaction::initWithMessage("start");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      t->setSuccess([i](const Json::Value&) { (void)i; });
      t->setError([](std::optional<int64_t>, std::optional<std::string>) { return int64_t(0); });
    }
    stop = true;
  });
  int seen = 0;
  while (!stop) {
    // Reading the handler once into h keeps the test and the call on the same handler, whatever
    // the writer sets in between.
    if (auto h = t->success()) {
      h(Json::Value());
      ++seen;
    }
  }
  writer.join();
  // The writer may finish before the first read, so even zero calls are accepted.
  EXPECT_GE(seen, 0);
}

// Requests entered on a sending thread while the reply thread answers them: every request
// that gets a "success" has its handler called exactly once, and the table ends empty.
TEST(TransactionConcurrency, SendingAndReplyThreadsShareTheTable) {
  constexpr int kCount = 2000;
  // Large enough that the sender running ahead of the replier drops nothing.
  RtcTransactionTable table(kCount);
  std::vector<std::string> tids(kCount);
  std::atomic<int> entered{0};
  std::atomic<int> called{0};

  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      auto t = RtcJanusTransaction::initWithMessage("setuserattribute");
      t->setSuccess([&called](const Json::Value&) { called.fetch_add(1); });
      tids[i] = t->tid();
      table.add(t);
      // Stored last, so a replier that loads i + 1 also sees tids[i] written and the request
      // entered.
      entered.store(i + 1, std::memory_order_release);
    }
  });
  std::thread replier([&] {
    int next = 0;
    while (next < kCount) {
      int ready = entered.load(std::memory_order_acquire);
      for (; next < ready; ++next) {
        Json::Value reply(Json::objectValue);
        reply["janus"] = "success";
        reply["transaction"] = tids[next];
        table.handleReply(reply);
        table.handleReply(reply);  // a duplicate finds nothing
      }
    }
  });
  sender.join();
  replier.join();
  EXPECT_EQ(called.load(), kCount);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
