/*
 * Keeps callbacks of outstanding requests in a map keyed by random id. A request calls add() and
 * sends the id along; its response brings the id back to take(), which removes the entry, so a
 * callback is handed out at most once. There is no lock: access relies on the owner queue, and
 * entries stay until taken or until the table is destroyed.
 */
#include "native/datachannel_transactions.h"

#include <utility>

#include "platform/dispatch/owner_queue.h"
#include "platform/foundation/rtc_utilities.h"

std::string RandomString(size_t length) {
  return RTCUtilities::randomStringWithLength(static_cast<int>(length));
}

DataChannelTransactions::DataChannelTransactions(std::shared_ptr<platform::DispatchQueue> owner,
                                                 IdSource drawId)
    : owner_(std::move(owner)), drawId_(std::move(drawId)) {
  if (!drawId_) drawId_ = [] { return RandomString(kIdLength); };
}

std::string DataChannelTransactions::add(SignalResponseCallback callback) {
  platform::checkOnQueue(*owner_);
  std::string id = drawId_();
  while (pending_.count(id) != 0) id = drawId_();
  pending_.emplace(id, std::move(callback));
  return id;
}

std::optional<SignalResponseCallback> DataChannelTransactions::take(const std::string& id) {
  platform::checkOnQueue(*owner_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // The callback is moved out before the erase, which destroys the stored one and invalidates the
  // iterator.
  SignalResponseCallback callback = std::move(it->second);
  pending_.erase(it);
  return callback;
}

bool DataChannelTransactions::contains(const std::string& id) const {
  platform::checkOnQueue(*owner_);
  return pending_.count(id) != 0;
}

size_t DataChannelTransactions::size() const {
  platform::checkOnQueue(*owner_);
  return pending_.size();
}
