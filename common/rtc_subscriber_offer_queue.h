#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

// Applies the remote offers of each subscriber handle one at a time. An offer's steps (remote
// description, answer, local answer) run on the engine's threads; a second offer set while the
// first is between its remote and local descriptions would leave the first answer in the wrong
// state and its streams never received. Not thread-safe: used on the client's owner queue.
class RTCSubscriberOfferQueue {
 public:
  using Start = std::function<void()>;

  // Starts the offer now when none of the handle is in progress, else after those before it.
  void run(int64_t handleId, Start start) {
    auto [waiting, idle] = waiting_.try_emplace(handleId);
    if (!idle) {
      waiting->second.push_back(std::move(start));
      return;
    }
    start();
  }

  // The offer in progress on the handle has been answered or has failed: the next one starts.
  void finished(int64_t handleId) {
    auto waiting = waiting_.find(handleId);
    if (waiting == waiting_.end()) return;
    if (waiting->second.empty()) {
      waiting_.erase(waiting);
      return;
    }
    Start next = std::move(waiting->second.front());
    waiting->second.pop_front();
    next();
  }

 private:
  // A handle is present while one of its offers is in progress; its entry holds those after it.
  std::map<int64_t, std::deque<Start>> waiting_;
};
