/*
 * Checks that a notification centre calls observers by name in the order they were added, and that
 * the key-value store keeps an integer array until it is removed. Each centre is local to its
 * test, while the store comes from standard() and is shared, so that test removes its key at the
 * end.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/key_value_store.h"

namespace {

using platform::KeyValueStore;
using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenter, DeliversByNameInOrderUntilRemoved) {
  NotificationCenter center;
  std::vector<std::string> seen;
  auto first =
      center.addObserver("a", [&](const Notification& n) { seen.push_back("1" + n.object); });
  center.addObserver("a", [&](const Notification& n) { seen.push_back("2" + n.object); });
  center.addObserver("b", [&](const Notification&) { seen.push_back("b"); });
  center.post({"a", "x"});
  EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2x"}));
  center.removeObserver(first);
  seen.clear();
  center.post({"a", "y"});
  center.post({"c", "z"});
  EXPECT_EQ(seen, (std::vector<std::string>{"2y"}));
}

// An observer that removes another while a notification is delivered: the removed one is not
// called, and nothing deadlocks.
TEST(NotificationCenter, ObserversMayChangeTheCentreWhileCalled) {
  NotificationCenter center;
  int laterCalls = 0;
  NotificationCenter::Token later = 0;
  // The lambda captures the token by reference because the second observer does not exist yet. By
  // the time of the post, it holds that observer's token.
  center.addObserver("a", [&](const Notification&) { center.removeObserver(later); });
  later = center.addObserver("a", [&](const Notification&) { ++laterCalls; });
  center.post({"a", ""});
  EXPECT_EQ(laterCalls, 0);
  // Only the observer that did the removing is left.
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(KeyValueStore, KeepsIntegerArraysUntilRemoved) {
  auto& store = KeyValueStore::standard();
  EXPECT_FALSE(store.integerArray("kv-test"));
  store.setIntegerArray("kv-test", {3, 1});
  EXPECT_EQ(store.integerArray("kv-test"), (std::vector<int64_t>{3, 1}));
  store.removeObject("kv-test");
  EXPECT_FALSE(store.contains("kv-test"));
}

}  // namespace
