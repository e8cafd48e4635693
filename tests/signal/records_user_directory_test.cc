// The room user list: listing order and lookups by id.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "signal/rtc_room_user_directory.h"

namespace {

std::shared_ptr<RtcRoomUserInfo> user(std::optional<int64_t> id) {
  return std::make_shared<RtcRoomUserInfo>(id, "u");
}

// Comparing addresses tells a and a2 apart, which share id 1, and a null entry stays visible as
// nullptr instead of being dropped.
std::vector<RtcRoomUserInfo*> pointers(const std::vector<std::shared_ptr<RtcRoomUserInfo>>& list) {
  std::vector<RtcRoomUserInfo*> out;
  for (const auto& u : list) out.push_back(u.get());
  return out;
}

TEST(RoomUserDirectory, KeepsTheListingOrderAndFindsTheFirstRecordOfAnId) {
  RtcRoomUserDirectory users;
  auto a = user(1), b = user(2), a2 = user(1), anonymous = user(std::nullopt);
  for (const auto& u : {a, b, a2, anonymous}) users.append(u);
  // A null record is accepted and takes a place in the list, so find(3) below has to give null
  // with such an entry present.
  users.append(nullptr);
  EXPECT_EQ(pointers(users.list()),
            (std::vector<RtcRoomUserInfo*>{a.get(), b.get(), a2.get(), anonymous.get(), nullptr}));
  EXPECT_EQ(users.find(1), a);
  EXPECT_EQ(users.find(2), b);
  EXPECT_EQ(users.find(3), nullptr);

  // Removing the first record of an id makes the next one with that id the one found.
  users.remove(a);
  EXPECT_EQ(users.find(1), a2);
  users.remove(a2);
  EXPECT_EQ(users.find(1), nullptr);
  users.remove(a);  // not listed any more
  // Removing null is not a way to drop the null entry: the list still ends in nullptr and its size
  // stays 3.
  users.remove(nullptr);
  EXPECT_EQ(pointers(users.list()),
            (std::vector<RtcRoomUserInfo*>{b.get(), anonymous.get(), nullptr}));
  EXPECT_EQ(users.size(), 3u);
}

TEST(RoomUserDirectory, ARecordListedTwiceGoesWhollyAndAssignReplacesEverything) {
  RtcRoomUserDirectory users;
  auto a = user(1), b = user(2);
  users.assign({a, b, a});
  EXPECT_EQ(users.size(), 3u);
  // One call takes out both entries of a, so the size falls from 3 to 1 and no second entry is
  // left for find(1).
  users.remove(a);
  EXPECT_EQ(pointers(users.list()), (std::vector<RtcRoomUserInfo*>{b.get()}));
  EXPECT_EQ(users.find(1), nullptr);

  auto c = user(3);
  users.assign({c});
  // The id lookup must forget b along with the list.
  EXPECT_EQ(users.find(2), nullptr);
  EXPECT_EQ(users.find(3), c);
  users.clear();
  EXPECT_EQ(users.size(), 0u);
  EXPECT_EQ(users.find(3), nullptr);
}

}  // namespace
