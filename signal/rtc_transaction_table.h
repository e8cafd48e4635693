#pragma once

#include <json/json.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "signal/rtc_janus_transaction.h"

// The requests that wait for an answer, by transaction id, and the rules by which a reply
// finds its request. Safe to use from the sending threads and the thread that delivers
// replies; handlers run on the thread that calls handleReply, with no lock held, so they may
// add requests of their own.
//
// An "ack" only says that the server has the request; its outcome comes later (an "event",
// "success" or "error"), so an acknowledgement calls no handler and the request stays entered.
//
// Bound: some requests are never removed by any reply (their answers carry "jsep" or come as
// "setuped"/"qrtc_joined", or their final answer never comes). The table keeps at most
// `capacity` entries and, when a new one would exceed that, forgets the oldest. Every answer the
// server gives arrives long before hundreds of newer requests have been sent, so only dead
// entries are ever dropped.
class RtcTransactionTable {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  explicit RtcTransactionTable(size_t capacity = kDefaultCapacity);

  // Enters a request under its id (replacing an entry with the same id).
  void add(const std::shared_ptr<RtcJanusTransaction>& transaction);
  // Forgets a request (one that could not be sent, or whose wait ended otherwise).
  void remove(const std::string& tid);
  // Applies a reply:
  //  "success": the success handler gets the reply; the entry is removed.
  //  "ack": nothing; the entry waits for the request's outcome.
  //  "event" without "jsep" whose plugindata.data has "videoroom": a plug-in error (data with
  //         "error_code") invokes the error handler with "plugindata" when there is one; any
  //         other event, or an error of a request without error handler, gives "plugindata" to
  //         the success handler, or else invokes the error handler; the entry is removed.
  //  "error": the error handler is invoked with the reply; the entry is removed.
  // Anything else, an unknown id or a reply without "transaction" changes nothing.
  void handleReply(const Json::Value& reply);

  std::shared_ptr<RtcJanusTransaction> find(const std::string& tid) const;
  bool contains(const std::string& tid) const;
  size_t size() const;
  void clear();

 private:
  using Order = std::list<std::string>;

  struct Slot {
    std::shared_ptr<RtcJanusTransaction> transaction;
    Order::iterator position;
  };

  void eraseLocked(std::unordered_map<std::string, Slot>::iterator it);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> entries_;
  Order order_;  // ids, oldest first
};
