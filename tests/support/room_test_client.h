#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace roomserver::test {

// A bare WebSocket client on Boost.Beast for driving the room server from tests. It reads on
// its own thread and keeps every message it received, in order.
class TestClient {
 public:
  struct Options {
    uint16_t port = 0;
    std::string target = "/janus";
    std::vector<std::string> protocols = {"janus-protocol"};
    bool tls = false;  // wss without certificate checks (the tests make their own)
  };

  // Connects and upgrades; absent when either fails (the reason in `error`).
  static std::unique_ptr<TestClient> connect(const Options& options, std::string* error = nullptr);
  ~TestClient();

  void send(const Json::Value& message);
  void sendText(const std::string& text);
  void close();

  // The first message not yet taken that satisfies the predicate, waiting for it up to the
  // timeout. Taken messages are not returned again.
  std::optional<Json::Value> waitFor(const std::function<bool(const Json::Value&)>& predicate,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A message of the given "janus" kind.
  std::optional<Json::Value> waitForKind(
      const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A message answering the given transaction (optionally of one kind).
  std::optional<Json::Value> waitForReply(
      const std::string& transaction, const std::string& kind = "",
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when no untaken message satisfies the predicate within the time.
  bool noneWithin(const std::function<bool(const Json::Value&)>& predicate,
                  std::chrono::milliseconds time);

  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // After the connection ended: whether a close frame came (a clean close) and its code.
  bool closedCleanly() const;
  int closeCode() const;

  std::vector<Json::Value> received() const;

 private:
  struct Impl;
  explicit TestClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Helpers that build the client's requests.
std::string newTransaction();
Json::Value publisherSetup(const std::string& appId, const std::string& roomName, int64_t userId,
                           const std::string& display, bool partialSdp = true);
Json::Value subscriberSetup(const std::string& appId, int64_t roomId, int64_t userId,
                            const std::string& token, const Json::Value& feeds);
Json::Value pluginMessage(uint64_t sessionId, uint64_t handleId, const std::string& request,
                          Json::Value body = Json::Value(Json::objectValue));
Json::Value keepalive(uint64_t sessionId);
// A publisher offer with the given stream types ("audio", "video", "data"), mids "0", "1"...
std::string offerSdp(const std::vector<std::string>& types);
std::string queryTarget(const std::string& token, int64_t userId, bool compulsive = false);

// Convenience: the value at a path of object keys, or null.
const Json::Value& at(const Json::Value& v, std::initializer_list<const char*> path);
uint64_t idAt(const Json::Value& v, std::initializer_list<const char*> path);

}  // namespace roomserver::test
