#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::test {

// A WebSocket server on 127.0.0.1 at an ephemeral port, on its own I/O thread, for tests of
// WebSocket clients. Optional TLS; picks a sub-protocol from the client's offer; replies are
// scripted with a message handler (echo by default); every received text frame is recorded.
class WebSocketTestServer {
 public:
  struct Options {
    // PEM files; both empty means plain ws://.
    std::string certificateFile;
    std::string privateKeyFile;
    // Sub-protocols the server accepts; it chooses the first one the client offered that is
    // in this list (none when nothing matches).
    std::vector<std::string> protocols = {"janus-protocol"};
    // Answer every upgrade request with HTTP 403 instead of accepting it.
    bool rejectHandshake = false;
  };

  // One accepted connection. Every method may be called from any thread.
  class Connection {
   public:
    virtual ~Connection() = default;
    virtual void send(const std::string& text) = 0;
    // Starts the close handshake with this code and reason.
    virtual void close(int code, const std::string& reason) = 0;
    // Drops the TCP connection without a close frame.
    virtual void drop() = 0;
    virtual uint64_t id() const = 0;
  };

  // Called on the server's thread for each received text frame. The default echoes it.
  using MessageHandler = std::function<void(Connection& connection, const std::string& text)>;

  WebSocketTestServer();
  explicit WebSocketTestServer(Options options);
  ~WebSocketTestServer();
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/" or "wss://localhost:<port>/" (host name for certificate checks).
  std::string url() const;

  void setMessageHandler(MessageHandler handler);

  // Sends to, closes or drops every open connection.
  void sendToAll(const std::string& text);
  void closeAll(int code, const std::string& reason);
  void dropAll();

  // Waits (real time) for the given number of accepted WebSocket connections in total.
  bool waitForConnections(size_t count, std::chrono::milliseconds timeout);
  // Waits until at least `count` frames have been received in total.
  bool waitForMessages(size_t count, std::chrono::milliseconds timeout);

  // Waits until a close frame from a client has been received.
  bool waitForClose(std::chrono::milliseconds timeout);

  size_t connectionCount() const;
  std::vector<std::string> receivedMessages() const;
  // The Sec-WebSocket-Protocol header of the most recent upgrade request.
  std::string lastOfferedProtocols() const;
  // The close frame the server received last (code 0 when none).
  int lastCloseCode() const;
  std::string lastCloseReason() const;

  // Internal state, shared with the connections' handlers.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A CA and server certificates generated at test time in a temporary directory, removed
// again on destruction.
struct TestCertificates {
  std::string directory;
  std::string caFile;
  // Signed by the CA for "localhost" and 127.0.0.1.
  std::string serverCertificateFile;
  std::string serverKeyFile;
  // Signed by the CA for another host name only.
  std::string wrongNameCertificateFile;
  std::string wrongNameKeyFile;

  static std::shared_ptr<TestCertificates> generate();
  ~TestCertificates();
};

}  // namespace platform::test
