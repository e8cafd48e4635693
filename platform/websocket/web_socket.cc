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

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/log/log.h"

namespace platform {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::chrono::seconds kConnectTimeout{30};
// How long destruction waits for a close that was asked for to finish its handshake.
constexpr std::chrono::milliseconds kCloseGrace{1000};

struct ParsedUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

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

// The part shared with events waiting in the main queue.
class EventSink : public std::enable_shared_from_this<EventSink> {
 public:
  explicit EventSink(std::weak_ptr<WebSocketDelegate> delegate) : delegate_(std::move(delegate)) {}

  template <typename F>
  void post(F deliver) {
    DispatchQueue::main()->async([self = shared_from_this(), deliver = std::move(deliver)] {
      std::lock_guard<std::recursive_mutex> lock(self->callbackMutex_);
      if (self->detached_) return;
      std::shared_ptr<WebSocketDelegate> delegate = self->delegate_.lock();
      if (!delegate) return;
      deliver(*delegate);
    });
  }

  // After this returns no delegate call is running on another thread and none begins.
  void detach() {
    if (DispatchQueue::main()->isCurrent()) {
      // Either inside a callback of this sink (the lock is ours) or between tasks.
      detached_ = true;
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(callbackMutex_);
    detached_ = true;
  }

 private:
  std::weak_ptr<WebSocketDelegate> delegate_;
  std::recursive_mutex callbackMutex_;
  std::atomic<bool> detached_{false};
};

std::string describe(const error_code& ec) { return ec.message(); }

// A certificate or TLS handshake problem, as opposed to a plain network error.
bool isTlsError(const error_code& ec) {
  return ec.category() == net::error::get_ssl_category() || ec == net::ssl::error::stream_truncated;
}

struct Outgoing {
  bool isClose = false;
  std::string text;
  int code = 1000;
  std::string reason;
};

// Network state; touched only on the I/O thread.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  virtual void start() = 0;
  virtual void enqueue(Outgoing item) = 0;
  // Ends all network activity, at once or after the close asked for, then calls `done`.
  virtual void shutdown(std::function<void()> done) = 0;
};

enum class Phase { Idle, Connecting, Open, Finished };

template <typename Stream>
class Connection : public ConnectionBase {
 public:
  Connection(net::io_context& ioc, std::optional<ssl::context>& tls, ParsedUrl url,
             WebSocketOptions options, std::shared_ptr<EventSink> sink,
             std::function<void(std::string)> setProtocol)
      : ioc_(ioc),
        tls_(tls),
        url_(std::move(url)),
        options_(std::move(options)),
        sink_(std::move(sink)),
        setProtocol_(std::move(setProtocol)),
        resolver_(ioc),
        graceTimer_(ioc),
        ws_(makeStream()) {}

  void start() override {
    if (phase_ != Phase::Idle || shuttingDown_) return;
    phase_ = Phase::Connecting;
    resolver_.async_resolve(url_.host, url_.port,
                            [this](const error_code& ec, tcp::resolver::results_type results) {
                              onResolve(ec, std::move(results));
                            });
  }

  void enqueue(Outgoing item) override {
    if (closeQueued_ || phase_ == Phase::Finished) return;
    if (item.isClose) closeQueued_ = true;
    queue_.push_back(std::move(item));
    if (phase_ == Phase::Open) writeNext();
  }

  void shutdown(std::function<void()> done) override {
    shuttingDown_ = true;
    done_ = std::move(done);
    if (closeQueued_ && (phase_ == Phase::Open || phase_ == Phase::Connecting)) {
      // Ends early when the close finishes or fails (both cancel the timer).
      graceTimer_.expires_after(kCloseGrace);
      graceTimer_.async_wait([this](const error_code&) { abort(); });
      return;
    }
    abort();
  }

 private:
  Stream makeStream();

  beast::tcp_stream& tcpLayer() { return beast::get_lowest_layer(ws_); }

  void abort() {
    phase_ = Phase::Finished;
    queue_.clear();
    resolver_.cancel();
    error_code ignored;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpLayer().close();
    if (done_) std::exchange(done_, nullptr)();
  }

  void fail(int code, const std::string& reason) {
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Finished;
    queue_.clear();
    log::logf(log::Level::Warning, "[WebSocket] failed (%d): %s", code, reason.c_str());
    if (!shuttingDown_) {
      sink_->post([code, reason](WebSocketDelegate& d) { d.webSocketDidFail(code, reason); });
    } else {
      graceTimer_.cancel();
    }
    tcpLayer().close();
  }

  void finishClosed(int code, const std::string& reason) {
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Finished;
    queue_.clear();
    if (!shuttingDown_) {
      sink_->post([code, reason](WebSocketDelegate& d) { d.webSocketDidClose(code, reason); });
    } else {
      graceTimer_.cancel();
    }
    tcpLayer().close();
  }

  // A failure before the socket opened: never 57.
  void failConnecting(const error_code& ec, int fixedCode, const std::string& what) {
    int code = fixedCode;
    if (ec.category() == boost::system::system_category() && ec.value() != 0 &&
        ec.value() != WebSocket::kConnectionLostCode &&
        fixedCode == WebSocket::kConnectFailedCode) {
      code = ec.value();
    }
    if (ec == beast::error::timeout) code = ETIMEDOUT;
    fail(code, what + ": " + describe(ec));
  }

  bool stopped(const error_code& ec) {
    return phase_ == Phase::Finished || (shuttingDown_ && ec == net::error::operation_aborted);
  }

  void onResolve(const error_code& ec, tcp::resolver::results_type results) {
    if (phase_ == Phase::Finished) return;
    if (ec) {
      failConnecting(ec, WebSocket::kHostNotFoundCode, "cannot resolve " + url_.host);
      return;
    }
    tcpLayer().expires_after(kConnectTimeout);
    tcpLayer().async_connect(results, [this](const error_code& connectError, const tcp::endpoint&) {
      onConnect(connectError);
    });
  }

  void onConnect(const error_code& ec) {
    if (phase_ == Phase::Finished) return;
    if (ec) {
      failConnecting(ec, WebSocket::kConnectFailedCode, "cannot connect to " + url_.host);
      return;
    }
    error_code ignored;
    tcpLayer().socket().set_option(tcp::no_delay(true), ignored);
    startTls();
  }

  void startTls();

  void startHandshake() {
    tcpLayer().expires_never();
    websocket::stream_base::timeout timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    ws_.set_option(timeouts);
    std::string offered;
    for (const std::string& protocol : options_.protocols) {
      if (!offered.empty()) offered += ", ";
      offered += protocol;
    }
    ws_.set_option(websocket::stream_base::decorator([offered](websocket::request_type& req) {
      if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
    }));
    std::string hostHeader =
        url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    bool defaultPort = url_.port == (url_.secure ? "443" : "80");
    if (!defaultPort) hostHeader += ":" + url_.port;
    ws_.text(true);
    ws_.async_handshake(response_, hostHeader, url_.target,
                        [this](const error_code& ec) { onHandshake(ec); });
  }

  void onHandshake(const error_code& ec) {
    if (phase_ == Phase::Finished) return;
    if (ec) {
      int fixed = WebSocket::kHandshakeRejectedCode;
      if (isTlsError(ec)) fixed = WebSocket::kTlsFailedCode;
      if (ec.category() == boost::system::system_category() || ec == net::error::eof) {
        fixed = WebSocket::kConnectFailedCode;
      }
      failConnecting(ec, fixed, "WebSocket handshake with " + url_.host + " failed");
      return;
    }
    std::string chosen(response_[http::field::sec_websocket_protocol]);
    if (!chosen.empty()) {
      bool offered = false;
      for (const std::string& protocol : options_.protocols) offered |= protocol == chosen;
      if (!offered) {
        fail(WebSocket::kHandshakeRejectedCode,
             "the server chose the sub-protocol \"" + chosen + "\" that was not offered");
        return;
      }
    }
    setProtocol_(chosen);
    phase_ = Phase::Open;
    sink_->post([](WebSocketDelegate& d) { d.webSocketDidOpen(); });
    readNext();
    writeNext();
  }

  void readNext() {
    ws_.async_read(readBuffer_, [this](const error_code& ec, size_t) { onRead(ec); });
  }

  void onRead(const error_code& ec) {
    if (phase_ == Phase::Finished) return;
    if (ec == websocket::error::closed) {
      // The peer's close frame: either the answer to ours (the close op reports it) or the
      // server closing; the latter is reported here.
      if (closing_) return;
      const websocket::close_reason& cr = ws_.reason();
      int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
      finishClosed(code, std::string(cr.reason.data(), cr.reason.size()));
      return;
    }
    if (ec) {
      if (closing_) return;  // the close op reports how the close ended
      fail(WebSocket::kConnectionLostCode, "connection lost: " + describe(ec));
      return;
    }
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(readBuffer_.data());
      sink_->post(
          [text = std::move(text)](WebSocketDelegate& d) { d.webSocketDidReceiveMessage(text); });
    } else {
      log::write(log::Level::Warning, "[WebSocket] binary frame ignored");
    }
    readBuffer_.consume(readBuffer_.size());
    readNext();
  }

  void writeNext() {
    if (writing_ || queue_.empty() || phase_ != Phase::Open) return;
    writing_ = true;
    Outgoing& item = queue_.front();
    if (item.isClose) {
      closing_ = true;
      closeCode_ = item.code;
      closeReason_ = item.reason;
      std::string reasonText = item.reason.substr(0, 123);
      websocket::close_reason cr(static_cast<websocket::close_code>(item.code),
                                 beast::string_view(reasonText));
      ws_.async_close(cr, [this](const error_code& ec) { onClose(ec); });
      return;
    }
    ws_.async_write(net::buffer(item.text), [this](const error_code& ec, size_t) {
      writing_ = false;
      if (phase_ == Phase::Finished) return;
      if (ec) {
        fail(WebSocket::kConnectionLostCode, "connection lost while sending: " + describe(ec));
        return;
      }
      queue_.pop_front();
      writeNext();
    });
  }

  void onClose(const error_code& ec) {
    writing_ = false;
    if (phase_ == Phase::Finished) return;
    // Reported with the code and reason this side asked for; servers often echo only the code.
    int code = closeCode_;
    std::string reason = closeReason_;
    if (ec && ec != websocket::error::closed && ec != net::error::eof &&
        ec != net::ssl::error::stream_truncated) {
      // The close frame went out but the handshake did not finish cleanly: still closed, at
      // our request.
      log::logf(log::Level::Info, "[WebSocket] close handshake ended with: %s",
                describe(ec).c_str());
    }
    finishClosed(code, reason);
  }

  net::io_context& ioc_;
  std::optional<ssl::context>& tls_;
  ParsedUrl url_;
  WebSocketOptions options_;
  std::shared_ptr<EventSink> sink_;
  std::function<void(std::string)> setProtocol_;
  tcp::resolver resolver_;
  net::steady_timer graceTimer_;
  websocket::stream<Stream> ws_;
  websocket::response_type response_;
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> queue_;
  Phase phase_ = Phase::Idle;
  bool writing_ = false;
  bool closeQueued_ = false;
  bool closing_ = false;
  bool shuttingDown_ = false;
  std::function<void()> done_;
  int closeCode_ = 1000;
  std::string closeReason_;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
PlainStream Connection<PlainStream>::makeStream() {
  return PlainStream(ioc_);
}

template <>
TlsStream Connection<TlsStream>::makeStream() {
  return TlsStream(ioc_, *tls_);
}

template <>
void Connection<PlainStream>::startTls() {
  startHandshake();
}

template <>
void Connection<TlsStream>::startTls() {
  TlsStream& stream = ws_.next_layer();
  // SNI carries the host name; IP literals are not sent as SNI.
  error_code addressError;
  net::ip::make_address(url_.host, addressError);
  if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str())) {
    fail(WebSocket::kTlsFailedCode, "cannot set the TLS server name");
    return;
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(url_.host));
  tcpLayer().expires_after(kConnectTimeout);
  stream.async_handshake(ssl::stream_base::client, [this](const error_code& ec) {
    if (phase_ == Phase::Finished) return;
    if (ec) {
      int fixed = isTlsError(ec) ? WebSocket::kTlsFailedCode : WebSocket::kConnectFailedCode;
      failConnecting(ec, fixed, "TLS handshake with " + url_.host + " failed");
      return;
    }
    startHandshake();
  });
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
      auto setProtocol = [this](std::string protocol) {
        std::lock_guard<std::mutex> lock(protocolMutex_);
        protocol_ = std::move(protocol);
      };
      if (parsed->secure) {
        tls_.emplace(ssl::context::tls_client);
        tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
        error_code ec;
        tls_->set_default_verify_paths(ec);
        if (ec)
          log::logf(log::Level::Warning, "[WebSocket] no system trust store: %s",
                    ec.message().c_str());
        if (!options.extraCaFile.empty()) {
          tls_->load_verify_file(options.extraCaFile, ec);
          if (ec) {
            setupError_ = "cannot load the CA file " + options.extraCaFile + ": " + ec.message();
            setupErrorCode_ = kTlsFailedCode;
          }
        }
        connection_ = std::make_unique<Connection<TlsStream>>(
            ioc_, tls_, std::move(*parsed), std::move(options), sink_, setProtocol);
      } else {
        connection_ = std::make_unique<Connection<PlainStream>>(
            ioc_, tls_, std::move(*parsed), std::move(options), sink_, setProtocol);
      }
    }
    thread_ = std::thread([this] {
      // Handlers swallow their own errors; run() returns once shutdown released the work.
      ioc_.run();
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
  std::unique_ptr<ConnectionBase> connection_;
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
