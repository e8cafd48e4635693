#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/model/stream_infor.h"

// The facade's remote streams in multi-person mode: one record per user and media target. Not
// locked: the facade holds its remote-stream lock around every use.
class RemoteStreamTable {
 public:
  // "<user id>_<media target>"; an empty or absent target counts as "video".
  static std::string keyFor(int64_t userId, const std::optional<std::string>& mediaTarget);

  std::shared_ptr<StreamInfor> find(const std::string& key) const;
  void store(const std::string& key, std::shared_ptr<StreamInfor> record, int64_t userId,
             const std::string& mediaTarget);
  void remove(const std::string& key);
  std::vector<std::string> keys() const;
  const std::map<std::string, std::shared_ptr<StreamInfor>>& records() const { return records_; }
  void clear() { records_.clear(); }
  bool empty() const { return records_.empty(); }

 private:
  std::map<std::string, std::shared_ptr<StreamInfor>> records_;
};
