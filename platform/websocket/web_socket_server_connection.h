#pragma once

// The server side of one WebSocket connection, shared by the servers of this project (the
// local room server and the test servers). Beast is not included here: its templates are
// compiled once, in one file for plain TCP and one for TLS.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// What a client's upgrade request asked for.
struct WebSocketUpgradeRequest {
  // False when the request is not a WebSocket upgrade at all.
  bool isUpgrade = false;
  // The request target, with its query.
  std::string target;
  // The Sec-WebSocket-Protocol header as sent; empty when absent.
  std::string offeredProtocols;
  // The peer's IP address; empty when it cannot be read.
  std::string remoteAddress;
};

// How the server answers an upgrade request.
struct WebSocketUpgradeAnswer {
  bool accept = false;
  // Accepted: the sub-protocol chosen, empty for none.
  std::string protocol;
  // Refused: the HTTP status and the plain-text body of the answer.
  int status = 400;
  std::string body;

  static WebSocketUpgradeAnswer acceptWith(std::string protocol) {
    WebSocketUpgradeAnswer answer;
    answer.accept = true;
    answer.protocol = std::move(protocol);
    return answer;
  }
  static WebSocketUpgradeAnswer refuse(int status, std::string body) {
    WebSocketUpgradeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
  }
};

// The events of one connection, in the order they happen, on the I/O thread of its socket.
class WebSocketServerConnectionHandler {
 public:
  virtual ~WebSocketServerConnectionHandler() = default;
  virtual WebSocketUpgradeAnswer upgradeRequested(const WebSocketUpgradeRequest& request) = 0;
  virtual void opened(const WebSocketUpgradeRequest& request) { (void)request; }
  // One whole frame; `text` false for a binary one.
  virtual void messageReceived(std::string data, bool text) { (void)data, (void)text; }
  // The peer's close frame, whichever side began the close; ended() follows.
  virtual void closeReceived(int code, const std::string& reason) { (void)code, (void)reason; }
  // Last event of every connection, open or not; `wasOpen` when the upgrade had succeeded.
  virtual void ended(bool wasOpen) { (void)wasOpen; }
};

struct WebSocketServerSettings {
  // The "Server" header of the answers; empty: the library's own on an accepted upgrade and
  // none on a refusal.
  std::string serverName;
  // The TLS handshake and the upgrade request must arrive within 30 s, and the WebSocket
  // close handshake gets the library's suggested server time limits.
  bool limitHandshakeTime = false;
  // Unset: the library's defaults (1 MiB for a request body, 16 MiB for a message).
  std::optional<size_t> maxRequestBodyBytes;
  std::optional<size_t> maxMessageBytes;
};

// One accepted connection: the TLS handshake (for TLS), the upgrade, then text frames out in
// the order sent and every frame in. Every member must be called on the I/O thread of the
// socket's io_context; the connection keeps itself alive while it has work pending.
class WebSocketServerConnection {
 public:
  using Handler = WebSocketServerConnectionHandler;

  static std::shared_ptr<WebSocketServerConnection> overTcp(boost::asio::ip::tcp::socket socket,
                                                            WebSocketServerSettings settings,
                                                            std::shared_ptr<Handler> handler);
  // `tls` must outlive the connection.
  static std::shared_ptr<WebSocketServerConnection> overTls(boost::asio::ip::tcp::socket socket,
                                                            boost::asio::ssl::context& tls,
                                                            WebSocketServerSettings settings,
                                                            std::shared_ptr<Handler> handler);
  virtual ~WebSocketServerConnection() = default;

  virtual void start() = 0;
  // Queued until the upgrade is done; ignored once a close was asked for or the end came.
  virtual void send(std::string text) = 0;
  // A close frame after what is queued; an abortive reset before the upgrade is done.
  virtual void close(int code, std::string reason) = 0;
  // Aborts the TCP connection (the peer sees a reset); ended() follows.
  virtual void reset() = 0;
};

}  // namespace platform
