#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// Receives the events of one WebSocket, each posted to the main queue in the order they happen.
class WebSocketDelegate {
 public:
  virtual ~WebSocketDelegate() = default;
  virtual void webSocketDidOpen() {}
  // `code` is 57 when a connection that had opened was lost; any other failure has another code.
  virtual void webSocketDidFail(int code, const std::string& reason) { (void)code, (void)reason; }
  virtual void webSocketDidReceiveMessage(const std::string& text) { (void)text; }
  virtual void webSocketDidClose(int code, const std::string& reason) { (void)code, (void)reason; }
};

struct WebSocketOptions {
  // Sub-protocols offered in the handshake.
  std::vector<std::string> protocols;
  // A PEM file of extra trusted CAs for wss://, beside the system trust store.
  std::string extraCaFile;
};

// A WebSocket client ("ws://" and "wss://") on its own I/O thread. send() and close() may be
// called from any thread; frames go out whole, in the order of the calls; close() sends what
// was queued before it. The delegate is held weakly.
class WebSocket {
 public:
  static constexpr int kConnectionLostCode = 57;
  // Failures before the socket opened that carry no errno value of their own (a refused or
  // timed-out connection reports its errno value instead).
  static constexpr int kInvalidUrlCode = 1001;
  static constexpr int kHostNotFoundCode = 1002;
  static constexpr int kTlsFailedCode = 1003;
  static constexpr int kHandshakeRejectedCode = 1004;
  static constexpr int kConnectFailedCode = 1005;

  static std::shared_ptr<WebSocket> create(const std::string& url, WebSocketOptions options,
                                           std::weak_ptr<WebSocketDelegate> delegate);
  virtual ~WebSocket() = default;

  virtual void open() = 0;
  virtual void send(const std::string& text) = 0;
  virtual void close(int code = 1000, const std::string& reason = "") = 0;
  // The sub-protocol the server chose; empty before the socket opened.
  virtual std::string negotiatedProtocol() const = 0;
};

}  // namespace platform
