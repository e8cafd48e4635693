#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

// A named notification and its sender's description.
struct Notification {
  std::string name;
  std::string object;
};

// Delivers posted notifications to the observers of their name, synchronously on the thread that
// posts them. Observers are kept until removed by the token that adding them gave.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;
  using Token = uint64_t;

  // The process's default centre.
  static NotificationCenter& defaultCenter();

  Token addObserver(const std::string& name, Handler handler);
  void removeObserver(Token token);
  // Calls every observer of the notification's name, in the order they were added. Observers may
  // add or remove observers meanwhile; a removed one is not called afterwards.
  void post(const Notification& notification);
  size_t observerCount() const;

 private:
  struct Observer {
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  mutable std::mutex mutex_;
  Token nextToken_ = 1;
  std::map<Token, Observer> observers_;
};

}  // namespace platform
