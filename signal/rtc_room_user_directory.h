#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "sdk/model/rtc_room_user_info.h"

// The room's users in the order they were listed, found by id without a search: a room can
// announce tens of thousands of users, each looked up as it comes. A record is indexed under
// the id it had when listed; records are changed in place but keep their id. A record may be
// listed more than once, and several records may share an id (the first listed one is found).
// Not synchronised: the channel's lock guards it.
class RtcRoomUserDirectory {
 public:
  void append(std::shared_ptr<RtcRoomUserInfo> user);
  // The first listed record with that id, or null.
  std::shared_ptr<RtcRoomUserInfo> find(int64_t userId) const;
  // Removes every listing of the record.
  void remove(const std::shared_ptr<RtcRoomUserInfo>& user);
  void assign(const std::vector<std::shared_ptr<RtcRoomUserInfo>>& users);
  void clear();
  std::vector<std::shared_ptr<RtcRoomUserInfo>> list() const;
  size_t size() const { return ordered_.size(); }

 private:
  struct Listing {
    std::shared_ptr<RtcRoomUserInfo> user;
    std::optional<int64_t> id;  // as listed
  };

  uint64_t nextPosition_ = 0;
  std::map<uint64_t, Listing> ordered_;  // by listing position
  std::unordered_map<int64_t, std::set<uint64_t>> positionsById_;
  std::unordered_map<const RtcRoomUserInfo*, std::vector<uint64_t>> positionsOfRecord_;
};
