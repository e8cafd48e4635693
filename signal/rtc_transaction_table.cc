/*
 * Keeps pending requests reachable by id and, in a parallel list, in the order they were added, so
 * a reply finds its request by hash lookup and the oldest is at hand when room runs out. One mutex
 * guards both containers, and an id in one has its partner in the other. A reply is judged and its
 * entry removed under the lock; the handler runs after the lock is released, on a copied shared
 * pointer.
 */
#include "signal/rtc_transaction_table.h"

#include <optional>
#include <utility>

#include "platform/foundation/json.h"
#include "platform/log/log.h"

RtcTransactionTable::RtcTransactionTable(size_t capacity)
    : capacity_(capacity > 0 ? capacity : 1) {}

// Needs mu_ held by the caller. The list node goes first because its iterator is stored in the
// slot that the second erase destroys.
void RtcTransactionTable::eraseLocked(std::unordered_map<std::string, Slot>::iterator it) {
  order_.erase(it->second.position);
  entries_.erase(it);
}

void RtcTransactionTable::add(const std::shared_ptr<RtcJanusTransaction>& transaction) {
  if (!transaction) return;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& tid = transaction->tid();
  // Dropping the old entry first moves a reused id to the newest end and keeps a replacement in a
  // full table from pushing out another request.
  if (auto it = entries_.find(tid); it != entries_.end()) eraseLocked(it);
  // With capacity 2 and A, B entered, adding C drops A and leaves B, C.
  while (entries_.size() >= capacity_ && !order_.empty()) {
    auto oldest = entries_.find(order_.front());
    platform::log::logf(platform::log::Level::Debug, "transaction %s dropped unanswered",
                        order_.front().c_str());
    if (oldest == entries_.end()) {
      order_.pop_front();
    } else {
      eraseLocked(oldest);
    }
  }
  auto position = order_.insert(order_.end(), tid);
  entries_.emplace(tid, Slot{transaction, position});
}

void RtcTransactionTable::remove(const std::string& tid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = entries_.find(tid); it != entries_.end()) eraseLocked(it);
}

void RtcTransactionTable::handleReply(const Json::Value& reply) {
  std::optional<std::string> tid = platform::jsonString(reply, "transaction");
  std::optional<std::string> kind = platform::jsonString(reply, "janus");
  if (!tid || !kind) return;

  enum class Action { None, Success, Error };
  Action action = Action::None;
  const Json::Value* argument = &reply;
  std::shared_ptr<RtcJanusTransaction> transaction;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(*tid);
    if (it == entries_.end()) return;
    // This copy keeps the transaction alive once eraseLocked drops the table's own pointer.
    transaction = it->second.transaction;
    if (*kind == "success") {
      action = Action::Success;
      // Removal under the lock means a repeated reply with this id finds no entry, so its handler
      // is not called twice.
      eraseLocked(it);
    } else if (*kind == "event") {
      if (platform::jsonMember(reply, "jsep")) return;
      const Json::Value* plugindata = platform::jsonObject(reply, "plugindata");
      const Json::Value* data = plugindata ? platform::jsonObject(*plugindata, "data") : nullptr;
      if (!data || !platform::jsonMember(*data, "videoroom")) return;
      argument = plugindata;
      const bool refused = platform::jsonMember(*data, "error_code") != nullptr;
      action = (refused && transaction->error()) || !transaction->success() ? Action::Error
                                                                            : Action::Success;
      eraseLocked(it);
    } else if (*kind == "error") {
      action = Action::Error;
      eraseLocked(it);
    } else {
      return;
    }
  }

  if (action == Action::Success) {
    if (auto handler = transaction->success()) handler(*argument);
  } else if (action == Action::Error) {
    transaction->invokeError(*argument);
  }
}

std::shared_ptr<RtcJanusTransaction> RtcTransactionTable::find(const std::string& tid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(tid);
  return it == entries_.end() ? nullptr : it->second.transaction;
}

bool RtcTransactionTable::contains(const std::string& tid) const { return find(tid) != nullptr; }

size_t RtcTransactionTable::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void RtcTransactionTable::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  order_.clear();
}
