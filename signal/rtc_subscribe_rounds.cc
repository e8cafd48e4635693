/*
 * Tracks outstanding rounds in one queue and the offers still waiting for an answer in another,
 * which holds serials instead of pointers. begin() adds a round, match() finds it for a reply,
 * offered() queues its serial, and takeAnswer() or dropAnswer() takes the oldest queued one. Each
 * round leaves through end(), which also stops its timer. An offer can outlive its round, so
 * popUnanswered() looks the serial up again before handing it out.
 */
#include "signal/rtc_subscribe_rounds.h"

#include <utility>

#include "platform/dispatch/rtc_timer_proxy.h"

RtcSubscribeRounds::~RtcSubscribeRounds() { clear(); }

uint64_t RtcSubscribeRounds::begin(Kind kind, RtcFeedList feeds, std::string requestTid) {
  const uint64_t serial = nextSerial_++;
  rounds_.push_back({Round{serial, kind, std::move(feeds), std::move(requestTid)}, nullptr});
  return serial;
}

void RtcSubscribeRounds::setTimer(uint64_t serial, const std::shared_ptr<RTCTimerProxy>& timer) {
  if (Entry* entry = find(serial)) {
    entry->timer = timer;
  } else if (timer) {
    // The round ended before its timer was attached, so no later end() would stop this timer.
    timer->invalidate();
  }
}

std::optional<uint64_t> RtcSubscribeRounds::match(const std::optional<std::string>& tid,
                                                  Kind kind) const {
  for (const auto& entry : rounds_) {
    const Round& round = entry.round;
    if (round.kind != kind || round.phase != Phase::Requested) continue;
    // Rounds are stored oldest first, so without a tid the first hit is the oldest. A tid that
    // fits no round gives no match; there is no fallback to order.
    if (!tid || round.requestTid == *tid) return round.serial;
  }
  return std::nullopt;
}

void RtcSubscribeRounds::offered(std::optional<uint64_t> serial) {
  if (serial) {
    if (Entry* entry = find(*serial)) entry->round.phase = Phase::Offered;
  }
  unansweredOffers_.push_back(serial);
  if (unansweredOffers_.size() > kMaxUnansweredOffers) unansweredOffers_.pop_front();
}

std::optional<uint64_t> RtcSubscribeRounds::takeAnswer() {
  std::optional<uint64_t> serial;
  // An offer whose round has ended still uses up its answer. With serials 3 (ended) and 4 waiting,
  // the first answer returns nothing and the second returns 4; skipping 3 would credit its answer
  // to round 4.
  if (auto offer = popUnanswered()) {
    serial = *offer;
  } else {
    for (const auto& entry : rounds_) {
      if (entry.round.phase == Phase::Requested) {
        serial = entry.round.serial;
        break;
      }
    }
  }
  Entry* entry = serial ? find(*serial) : nullptr;
  if (!entry) return std::nullopt;
  entry->round.phase = Phase::Answered;
  return serial;
}

std::optional<RtcSubscribeRounds::Round> RtcSubscribeRounds::dropAnswer() {
  auto offer = popUnanswered();
  if (!offer || !*offer) return std::nullopt;
  return end(**offer);
}

std::optional<RtcSubscribeRounds::Round> RtcSubscribeRounds::end(uint64_t serial) {
  for (auto it = rounds_.begin(); it != rounds_.end(); ++it) {
    if (it->round.serial != serial) continue;
    Round round = std::move(it->round);
    std::shared_ptr<RTCTimerProxy> timer = std::move(it->timer);
    rounds_.erase(it);
    if (timer) timer->invalidate();
    return round;
  }
  return std::nullopt;
}

std::vector<RtcSubscribeRounds::Round> RtcSubscribeRounds::clear() {
  std::vector<Round> ended;
  while (!rounds_.empty()) {
    if (auto round = end(rounds_.front().round.serial)) ended.push_back(std::move(*round));
  }
  unansweredOffers_.clear();
  return ended;
}

// The pointer is good only until a round is erased from the deque.
RtcSubscribeRounds::Entry* RtcSubscribeRounds::find(uint64_t serial) {
  for (auto& entry : rounds_) {
    if (entry.round.serial == serial) return &entry;
  }
  return nullptr;
}

std::optional<std::optional<uint64_t>> RtcSubscribeRounds::popUnanswered() {
  if (unansweredOffers_.empty()) return std::nullopt;
  std::optional<uint64_t> serial = unansweredOffers_.front();
  unansweredOffers_.pop_front();
  if (serial && !find(*serial)) serial.reset();  // its round has ended: a late answer
  return serial;
}
