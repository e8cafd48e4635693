#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "signal/rtc_feed_entry.h"

class RTCTimerProxy;

// The rounds of the subscriber handle that have not ended, oldest first: the subscriber log-in,
// each subscribe and each unsubscribe. A round goes from its request to the server's offer
// (Offered), to the local answer "start" (Answered), and ends with the answer's confirmation, a
// refusal or its time-out. An offer finds its round by the request's transaction where the
// server echoes it, otherwise by order; answers follow offers in order. A round that has ended
// is forgotten, so a reply that comes after its time-out finds no round and ends nothing else.
//
// Not thread-safe: its owner guards it. Ending a round stops its timer.
class RtcSubscribeRounds {
 public:
  enum class Kind { Login, Subscribe, Unsubscribe };
  enum class Phase { Requested, Offered, Answered };
  struct Round {
    uint64_t serial = 0;
    Kind kind = Kind::Subscribe;
    RtcFeedList feeds;
    std::string requestTid;
    Phase phase = Phase::Requested;
  };

  RtcSubscribeRounds() = default;
  RtcSubscribeRounds(const RtcSubscribeRounds&) = delete;
  RtcSubscribeRounds& operator=(const RtcSubscribeRounds&) = delete;
  ~RtcSubscribeRounds();

  // A new round; its serial (never 0).
  uint64_t begin(Kind kind, RtcFeedList feeds, std::string requestTid);
  // The time-out of a round that has not ended (stopped at once otherwise).
  void setTimer(uint64_t serial, const std::shared_ptr<RTCTimerProxy>& timer);
  // The requested round of that kind that a reply answers: the one of the reply's transaction
  // when it has one, else the oldest. Absent when none (a late reply).
  std::optional<uint64_t> match(const std::optional<std::string>& tid, Kind kind) const;
  // An offer was handed to the session client for `serial` (absent: outside any round); the
  // next answer belongs to it.
  void offered(std::optional<uint64_t> serial);
  // The round the next answer belongs to, now Answered; absent for an offer outside any round.
  // An answer no offer was handed over for belongs to the oldest round still requested.
  std::optional<uint64_t> takeAnswer();
  // The oldest offer waiting for its answer will get none: its round, ended.
  std::optional<Round> dropAnswer();
  // Ends a round; absent when it is not outstanding.
  std::optional<Round> end(uint64_t serial);
  // Ends every round, oldest first.
  std::vector<Round> clear();
  bool empty() const { return rounds_.empty(); }

 private:
  // Offers handed over whose answers never come (the client gave up without saying so) must not
  // pile up.
  static constexpr size_t kMaxUnansweredOffers = 16;

  struct Entry {
    Round round;
    std::shared_ptr<RTCTimerProxy> timer;
  };
  Entry* find(uint64_t serial);
  // The oldest offer still waiting for its answer, taken: absent when none waits; holding no
  // serial when that offer belongs to no round (any more).
  std::optional<std::optional<uint64_t>> popUnanswered();

  std::deque<Entry> rounds_;
  std::deque<std::optional<uint64_t>> unansweredOffers_;
  uint64_t nextSerial_ = 1;
};
