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
// Bound: some requests are never removed by any reply (their answers carry "jsep" or come as
// "setuped"/"qrtc_joined", and a "start" whose second answer never comes stays marked). No
// request times out, so the table keeps at most `capacity` entries and, when a new one would
// exceed that, forgets the oldest. Every answer the server gives arrives long before hundreds of
// newer requests have been sent, so only dead entries are ever dropped. The twice-use mark is
// kept with its entry and goes with it.
class RtcTransactionTable {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  explicit RtcTransactionTable(size_t capacity = kDefaultCapacity);

  // Enters a request under its id (replacing an entry with the same id).
  void add(const std::shared_ptr<RtcJanusTransaction>& transaction);
  // Lets the entry survive its first "ack" (the "start" request, answered by an "ack" and then
  // the plug-in's event). Call after add; unknown ids are ignored.
  void markTwiceUse(const std::string& tid);

  // Applies a reply:
  //  "success": the success handler gets the reply; the entry is removed.
  //  "ack": the success handler gets the acknowledgement; the entry is removed unless marked
  //         twice-use.
  //  "event" without "jsep" whose plugindata.data has "videoroom": the success handler gets
  //         "plugindata", or else the error handler is invoked with it; the entry is removed.
  //  "error": the error handler is invoked with the reply; the entry is removed.
  // Anything else, an unknown id or a reply without "transaction" changes nothing.
  void handleReply(const Json::Value& reply);

  std::shared_ptr<RtcJanusTransaction> find(const std::string& tid) const;
  bool contains(const std::string& tid) const;
  bool isTwiceUse(const std::string& tid) const;
  size_t size() const;
  void clear();

 private:
  struct Entry {
    std::shared_ptr<RtcJanusTransaction> transaction;
    bool twiceUse = false;
  };
  using Order = std::list<std::string>;

  struct Slot {
    Entry entry;
    Order::iterator position;
  };

  void eraseLocked(std::unordered_map<std::string, Slot>::iterator it);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> entries_;
  Order order_;  // ids, oldest first
};
