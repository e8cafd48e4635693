/*
 * Keeps the users in listing order under rising positions, with two indexes that lead back to
 * those positions, one by id and one by record pointer. append writes to all three containers, and
 * remove goes from the record to its positions and takes each out of the other two, so they must
 * change together. Positions are not reused, even after clear.
 */
#include "signal/rtc_room_user_directory.h"

#include <utility>

void RtcRoomUserDirectory::append(std::shared_ptr<RtcRoomUserInfo> user) {
  const uint64_t position = nextPosition_++;
  // A null user still takes a position and appears in list, but only clear drops it.
  std::optional<int64_t> id = user ? user->userID : std::nullopt;
  if (user) positionsOfRecord_[user.get()].push_back(position);
  if (id) positionsById_[*id].insert(position);
  ordered_.emplace(position, Listing{std::move(user), id});
}

std::shared_ptr<RtcRoomUserInfo> RtcRoomUserDirectory::find(int64_t userId) const {
  auto it = positionsById_.find(userId);
  if (it == positionsById_.end() || it->second.empty()) return nullptr;
  // The set is sorted, so its first position is the earliest listing still present.
  return ordered_.at(*it->second.begin()).user;
}

void RtcRoomUserDirectory::remove(const std::shared_ptr<RtcRoomUserInfo>& user) {
  if (!user) return;
  auto record = positionsOfRecord_.find(user.get());
  if (record == positionsOfRecord_.end()) return;
  for (uint64_t position : record->second) {
    auto listing = ordered_.find(position);
    if (listing == ordered_.end()) continue;
    if (listing->second.id) {
      auto byId = positionsById_.find(*listing->second.id);
      byId->second.erase(position);
      if (byId->second.empty()) positionsById_.erase(byId);
    }
    ordered_.erase(listing);
  }
  positionsOfRecord_.erase(record);
}

void RtcRoomUserDirectory::assign(const std::vector<std::shared_ptr<RtcRoomUserInfo>>& users) {
  clear();
  for (const auto& user : users) append(user);
}

void RtcRoomUserDirectory::clear() {
  ordered_.clear();
  positionsById_.clear();
  positionsOfRecord_.clear();
}

std::vector<std::shared_ptr<RtcRoomUserInfo>> RtcRoomUserDirectory::list() const {
  std::vector<std::shared_ptr<RtcRoomUserInfo>> users;
  users.reserve(ordered_.size());
  for (const auto& [position, listing] : ordered_) users.push_back(listing.user);
  return users;
}
