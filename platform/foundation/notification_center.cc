/*
 * Keeps observers in a map ordered by token and posts in two steps: matching handlers are gathered
 * under the lock, then called without it. Handlers can therefore call back into the centre without
 * deadlock.
 */
#include "platform/foundation/notification_center.h"

#include <vector>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name,
                                                          Handler handler) {
  std::lock_guard lock(mutex_);
  const Token token = nextToken_++;
  // Shared ownership keeps a handler alive through a post that is calling it, even if its observer
  // is removed meanwhile.
  observers_[token] = Observer{name, std::make_shared<Handler>(std::move(handler))};
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::pair<Token, std::shared_ptr<Handler>>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, observer] : observers_) {
      if (observer.name == notification.name) matching.emplace_back(token, observer.handler);
    }
  }
  for (const auto& [token, handler] : matching) {
    {
      // An earlier handler may have removed this observer since the list was gathered, so its
      // token is looked up again.
      std::lock_guard lock(mutex_);
      if (!observers_.contains(token)) continue;
    }
    (*handler)(notification);
  }
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace platform
