/*
 * Maps a user and media target to a stream record and logs each lookup, store and removal. Callers
 * build the key with keyFor and pass it to the other methods, which do not check its form.
 */
#include "sdk/remote_stream_table.h"

#include "platform/log/log.h"
#include "platform/webrtc/rtc_media_stream_track.h"

namespace {

using platform::log::Level;
using platform::log::logf;

// Accepts a null record or one without a video track, so the log calls need no checks of their
// own.
std::string trackKind(const std::shared_ptr<StreamInfor>& record) {
  return record && record->videoTrack ? record->videoTrack->kind() : "(null)";
}

std::string trackId(const std::shared_ptr<StreamInfor>& record) {
  return record && record->videoTrack ? record->videoTrack->trackId() : "(null)";
}

}  // namespace

// User 42 without a target, or with an empty one, gives "42_video"; the target "screen" gives
// "42_screen".
std::string RemoteStreamTable::keyFor(int64_t userId,
                                      const std::optional<std::string>& mediaTarget) {
  const std::string target = mediaTarget && !mediaTarget->empty() ? *mediaTarget : "video";
  return std::to_string(userId) + "_" + target;
}

// Null means either an unknown key or a null record stored under it.
std::shared_ptr<StreamInfor> RemoteStreamTable::find(const std::string& key) const {
  auto it = records_.find(key);
  auto record = it == records_.end() ? nullptr : it->second;
  logf(Level::Debug, "[Display] get remote stream track: [kind: %s][id: %s] for key: %s",
       trackKind(record).c_str(), trackId(record).c_str(), key.c_str());
  return record;
}

// Replaces any record already under the key; the user and target serve only the log line.
void RemoteStreamTable::store(const std::string& key, std::shared_ptr<StreamInfor> record,
                              int64_t userId, const std::string& mediaTarget) {
  logf(Level::Debug,
       "[Display] set remote stream track: [kind: %s][id: %s] for [user: %lld][target: %s]",
       trackKind(record).c_str(), trackId(record).c_str(), static_cast<long long>(userId),
       mediaTarget.c_str());
  records_[key] = std::move(record);
}

void RemoteStreamTable::remove(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  const auto& record = it->second;
  // Logged before the erase because record refers into the map entry. The target is what follows
  // the first underscore, which a user id cannot contain, so "42_screen_hd" gives "screen_hd"; a
  // key without an underscore is printed whole.
  logf(Level::Debug,
       "[Display] remove remote stream track: [kind: %s][id: %s] for [user: %s][target: %s]",
       trackKind(record).c_str(), trackId(record).c_str(),
       record && record->userId ? std::to_string(*record->userId).c_str() : "(null)",
       key.substr(key.find('_') + 1).c_str());
  records_.erase(it);
}

// The copy lets a caller remove records while walking the keys. They come in string order, so
// "10_video" precedes "9_video".
std::vector<std::string> RemoteStreamTable::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, record] : records_) out.push_back(key);
  return out;
}
