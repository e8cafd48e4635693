// WebSocket client on Boost.Beast.
//
// Threads: every socket runs its own I/O thread (an io_context started at creation and joined
// at destruction). All network state lives on that thread; send() and close() post to it, so
// the frames of one calling thread keep their order and go out whole (one write at a time
// from a queue). Events go to the main queue through a small shared "sink" that outlives the
// socket only as long as posted events still reference it; once the socket is destroyed the
// sink is detached and events still in the main queue are discarded.
//
// Failure codes: 57 when a connection that had opened is lost (read or write error, TCP reset
// or end of stream without a close frame). Before the socket opened: the errno value of a
// system error (connection refused, unreachable, timed out), or one of the fixed codes of
// WebSocket (kInvalidUrlCode, kHostNotFoundCode, kTlsFailedCode, kHandshakeRejectedCode,
// kConnectFailedCode).

#include "platform/websocket/web_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/dispatch/progress.h"
#include "platform/log/log.h"
#include "platform/websocket/web_socket_client_connection.h"

namespace platform {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;
using web_socket_detail::ClientConnection;
using web_socket_detail::ClientConnectionParts;
using web_socket_detail::EventSink;
using web_socket_detail::Outgoing;
using web_socket_detail::ParsedUrl;

std::optional<ParsedUrl> parseUrl(const std::string& url) {
  ParsedUrl parsed;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    parsed.secure = true;
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  size_t pathStart = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathStart);
  parsed.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  if (!parsed.target.empty() && parsed.target[0] != '/') parsed.target.insert(0, "/");
  size_t fragment = parsed.target.find('#');
  if (fragment != std::string::npos) parsed.target.erase(fragment);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    parsed.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return std::nullopt;
  if (port.empty()) port = parsed.secure ? "443" : "80";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int portNumber = std::stoi(port);
  if (portNumber <= 0 || portNumber > 65535) return std::nullopt;
  parsed.port = port;
  return parsed;
}

class BeastWebSocket : public WebSocket {
 public:
  BeastWebSocket(const std::string& url, WebSocketOptions options,
                 std::weak_ptr<WebSocketDelegate> delegate)
      : url_(url),
        sink_(std::make_shared<EventSink>(std::move(delegate))),
        work_(net::make_work_guard(ioc_)) {
    std::optional<ParsedUrl> parsed = parseUrl(url);
    if (!parsed) {
      setupError_ = "invalid WebSocket URL";
      setupErrorCode_ = kInvalidUrlCode;
    } else {
      ClientConnectionParts parts{std::move(*parsed), std::move(options), sink_,
                                  [this](std::string protocol) {
                                    std::lock_guard<std::mutex> lock(protocolMutex_);
                                    protocol_ = std::move(protocol);
                                  }};
      if (parts.url.secure) {
        tls_.emplace(ssl::context::tls_client);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
        error_code ec;
        tls_->set_default_verify_paths(ec);
        if (ec)
          log::logf(log::Level::Warning, "[WebSocket] no system trust store: %s",
                    ec.message().c_str());
        const std::string& caFile = parts.options.extraCaFile;
        if (!caFile.empty()) {
          tls_->load_verify_file(caFile, ec);
          if (ec) {
            setupError_ = "cannot load the CA file " + caFile + ": " + ec.message();
            setupErrorCode_ = kTlsFailedCode;
          }
        }
        connection_ = web_socket_detail::makeTlsClientConnection(ioc_, *tls_, std::move(parts));
      } else {
        connection_ = web_socket_detail::makePlainClientConnection(ioc_, std::move(parts));
      }
    }
    thread_ = std::thread([this] {
      // Handlers swallow their own errors; run() returns once shutdown released the work.
      platform::runReportingProgress(ioc_);
    });
  }

  ~BeastWebSocket() override {
    sink_->detach();
    // Stopping the context (rather than waiting for it to run dry) also ends the stream's own
    // timers; handlers left in it are destroyed with it, after the connection.
    net::post(ioc_, [this] {
      if (connection_) {
        connection_->shutdown([this] { ioc_.stop(); });
      } else {
        ioc_.stop();
      }
    });
    thread_.join();
    connection_.reset();
  }

  void open() override {
    net::post(ioc_, [this] {
      if (opened_) return;
      opened_ = true;
      if (!setupError_.empty()) {
        int code = setupErrorCode_;
        std::string reason = setupError_;
        log::logf(log::Level::Warning, "[WebSocket] cannot open %s: %s",
                  log::maskSecretsInText(url_).c_str(), reason.c_str());
        sink_->post([code, reason](WebSocketDelegate& d) { d.webSocketDidFail(code, reason); });
        return;
      }
      connection_->start();
    });
  }

  void send(const std::string& text) override {
    net::post(ioc_, [this, text] {
      if (connection_) connection_->enqueue(Outgoing{false, text, 0, {}});
    });
  }

  void close(int code, const std::string& reason) override {
    net::post(ioc_, [this, code, reason] {
      if (connection_) connection_->enqueue(Outgoing{true, {}, code, reason});
    });
  }

  std::string negotiatedProtocol() const override {
    std::lock_guard<std::mutex> lock(protocolMutex_);
    return protocol_;
  }

 private:
  std::string url_;
  std::shared_ptr<EventSink> sink_;
  // Declared before the context: operations left in it may still hold TLS streams.
  std::optional<ssl::context> tls_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<ClientConnection> connection_;
  std::string setupError_;
  int setupErrorCode_ = 0;
  bool opened_ = false;
  mutable std::mutex protocolMutex_;
  std::string protocol_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<WebSocket> WebSocket::create(const std::string& url, WebSocketOptions options,
                                             std::weak_ptr<WebSocketDelegate> delegate) {
  return std::make_shared<BeastWebSocket>(url, std::move(options), std::move(delegate));
}

}  // namespace platform
