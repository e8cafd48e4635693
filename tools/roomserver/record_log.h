#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace roomserver {

// The latest records, at most `maxCount` of them and at most `maxBytes` in total (each
// record's size as its owner counts it); the oldest go first. A record larger than the
// whole budget is kept alone.
template <typename T>
class RecordLog {
 public:
  RecordLog(size_t maxCount, size_t maxBytes) : maxCount_(maxCount), maxBytes_(maxBytes) {}

  void add(T record, size_t bytes) {
    while (!entries_.empty() && (entries_.size() >= maxCount_ || bytes_ + bytes > maxBytes_)) {
      bytes_ -= entries_.front().bytes;
      entries_.pop_front();
    }
    bytes_ += bytes;
    entries_.push_back({std::move(record), bytes});
  }

  template <class Keep>
  std::vector<T> select(Keep keep) const {
    std::vector<T> out;
    for (const auto& e : entries_) {
      if (keep(e.record)) out.push_back(e.record);
    }
    return out;
  }
  std::vector<T> all() const {
    return select([](const T&) { return true; });
  }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    T record;
    size_t bytes;
  };
  size_t maxCount_;
  size_t maxBytes_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

}  // namespace roomserver
