#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace roomserver::test {

// A WebSocket client for driving a server in another process: every operation runs on the
// calling thread and gives up at its time-out, so that a server that stops answering fails
// the test instead of hanging it. The upgrade may be left pending (start) and finished later
// (waitUpgraded), for servers that cannot accept yet.
class WireClient {
 public:
  using Timeout = std::chrono::milliseconds;
  static constexpr Timeout kDefaultTimeout = std::chrono::seconds(5);

  // Begins the TCP connection and the upgrade to "janus-protocol" on `target`.
  static std::unique_ptr<WireClient> start(uint16_t port, const std::string& target);
  // start() and waitUpgraded(); absent when the upgrade does not succeed in time.
  static std::unique_ptr<WireClient> connect(uint16_t port, const std::string& target,
                                             Timeout timeout = kDefaultTimeout);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // Runs the pending upgrade; true once it has succeeded, false when it failed or is still
  // pending at the time-out.
  bool waitUpgraded(Timeout timeout = kDefaultTimeout);
  // Whether the upgrade has ended, successfully or not, within the time-out.
  bool waitUpgradeEnded(Timeout timeout);
  bool upgraded() const;

  bool send(const std::string& text, Timeout timeout = kDefaultTimeout);
  bool send(const Json::Value& message, Timeout timeout = kDefaultTimeout);
  // The next message received (text that is not JSON comes as a string value).
  std::optional<Json::Value> read(Timeout timeout = kDefaultTimeout);
  // Reads until the message answering `transaction` comes; the others are dropped.
  std::optional<Json::Value> readReply(const std::string& transaction,
                                       Timeout timeout = kDefaultTimeout);
  // Reads (dropping messages) until the server ends the connection; its close code then.
  std::optional<int> waitClosed(Timeout timeout = kDefaultTimeout);

 private:
  struct Impl;
  explicit WireClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace roomserver::test
