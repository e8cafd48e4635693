/*
 * Carries one connection from name lookup through TCP connect, the variant's TLS step and the
 * WebSocket handshake to an exchange of messages, each asynchronous callback starting the next
 * step. Once open, a read loop posts incoming text to the sink while a separate write loop drains
 * the queue that enqueue() fills. The phase is the shared guard: a network callback that arrives
 * after it became Finished returns without effect. Failures and closes are reported once through
 * the sink, or not at all during shutdown. Callbacks hold a bare `this`, so the object must
 * outlive every handler the context still runs.
 */
#pragma once

// The WebSocket client's connection over one Beast stream type. Only the two files that
// instantiate it (plain and TLS) include this header: the Beast templates are costly to
// compile, and each stream type is compiled once.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "platform/websocket/web_socket_client_connection.h"

namespace platform::web_socket_detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr std::chrono::seconds kConnectTimeout{30};
// How long destruction waits for a close that was asked for to finish its handshake.
inline constexpr std::chrono::milliseconds kCloseGrace{1000};

inline std::string describe(const error_code& ec) { return ec.message(); }

// A certificate or TLS handshake problem, as opposed to a plain network error.
inline bool isTlsError(const error_code& ec) {
  // stream_truncated belongs to Asio's own stream category rather than OpenSSL's, so the category
  // test alone would miss it.
  return ec.category() == net::error::get_ssl_category() || ec == net::ssl::error::stream_truncated;
}

// Phases only move forward, and Finished is final: a connection is never reopened.
enum class Phase { Idle, Connecting, Open, Finished };

template <typename Stream>
class StreamConnection : public ClientConnection {
 public:
  template <typename... StreamArgs>
  explicit StreamConnection(net::io_context& ioc, ClientConnectionParts parts,
                            StreamArgs&&... streamArgs)
      : url_(std::move(parts.url)),
        options_(std::move(parts.options)),
        sink_(std::move(parts.sink)),
        setProtocol_(std::move(parts.setProtocol)),
        resolver_(ioc),
        graceTimer_(ioc),
        ws_(std::forward<StreamArgs>(streamArgs)...) {}

  void start() override {
    if (phase_ != Phase::Idle || shuttingDown_) return;
    phase_ = Phase::Connecting;
    resolver_.async_resolve(url_.host, url_.port,
                            [this](const error_code& ec, tcp::resolver::results_type results) {
                              onResolve(ec, std::move(results));
                            });
  }

  void enqueue(Outgoing item) override {
    // Nothing is accepted behind a close: after "a", close, "b", only "a" and the close are sent.
    // Items queued before the socket opens wait for onHandshake() to start the writing.
    if (closeQueued_ || phase_ == Phase::Finished) return;
    if (item.isClose) closeQueued_ = true;
    queue_.push_back(std::move(item));
    if (phase_ == Phase::Open) writeNext();
  }

  void shutdown(std::function<void()> done) override {
    shuttingDown_ = true;
    done_ = std::move(done);
    // A close queued while still connecting also gets the grace period, since the handshake may
    // yet finish and let it go out. In Idle there is nothing to wait for.
    if (closeQueued_ && (phase_ == Phase::Open || phase_ == Phase::Connecting)) {
      // Ends early when the close finishes or fails (both cancel the timer).
      graceTimer_.expires_after(kCloseGrace);
      // The error is ignored on purpose: expiry and cancellation must both reach abort(), which is
      // what calls `done`.
      graceTimer_.async_wait([this](const error_code&) { abort(); });
      return;
    }
    abort();
  }

 private:
  beast::tcp_stream& tcpLayer() { return beast::get_lowest_layer(ws_); }

  // The silent end: no event is posted. The phase is set first so that the operations cancelled
  // below find Finished when their callbacks run.
  void abort() {
    phase_ = Phase::Finished;
    queue_.clear();
    resolver_.cancel();
    error_code ignored;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpLayer().close();
    // Emptied before the call, so `done` runs at most once.
    if (done_) std::exchange(done_, nullptr)();
  }

  // Only the first failure counts. During shutdown the delegate hears nothing; cancelling the
  // timer instead leads to abort() and so to `done`.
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
    // Only a general connect failure gives way to the errno value: a refused connection on Linux
    // reports 111, while a failed lookup keeps 1002. An errno of 57 stays 1005, because 57 is
    // reserved for connections that had opened.
    if (ec.category() == boost::system::system_category() && ec.value() != 0 &&
        ec.value() != WebSocket::kConnectionLostCode &&
        fixedCode == WebSocket::kConnectFailedCode) {
      code = ec.value();
    }
    // Beast's timeout is not a system error, so it is translated here, whatever the fixed code
    // was.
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
    // Set after the lookup, so resolving does not use up the 30 seconds. The deadline stays on the
    // stream until it is replaced or lifted.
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
    // Sends small frames without waiting to combine them. Failure costs only latency, so it is
    // ignored.
    tcpLayer().socket().set_option(tcp::no_delay(true), ignored);
    startTls();
  }

  // Defined by each stream variant: the TLS handshake, or nothing.
  void startTls();

  void startHandshake() {
    // The WebSocket stream runs its own timers from here on; a deadline left on the TCP layer
    // would interfere with them.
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
    // An IPv6 host was stored without brackets and needs them back: "::1" with port "8080" gives
    // "[::1]:8080". A default port is left out.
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
      // Later tests override earlier ones. A TLS error gives 1003; a connection reset becomes 1005
      // and then its errno value in failConnecting(); a plain end of stream stays 1005; other
      // errors, such as a declined upgrade, give 1004.
      int fixed = WebSocket::kHandshakeRejectedCode;
      if (isTlsError(ec)) fixed = WebSocket::kTlsFailedCode;
      if (ec.category() == boost::system::system_category() || ec == net::error::eof) {
        fixed = WebSocket::kConnectFailedCode;
      }
      failConnecting(ec, fixed, "WebSocket handshake with " + url_.host + " failed");
      return;
    }
    // A server that names no sub-protocol is accepted, even when some were offered.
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
    // Stored before the open event is posted, so the delegate can already read it in
    // webSocketDidOpen(). That event in turn is posted before reading starts, so it precedes any
    // message.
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
      // 1005 is the protocol's code for a close frame without a status. It equals
      // kConnectFailedCode but arrives through webSocketDidClose().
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
    // Reads append to the buffer, so without this the next message would begin with the current
    // one. Ignored binary frames are dropped here too.
    readBuffer_.consume(readBuffer_.size());
    readNext();
  }

  void writeNext() {
    // Beast allows one write at a time; `writing_` keeps enqueue() from starting a second while
    // one is pending.
    if (writing_ || queue_.empty() || phase_ != Phase::Open) return;
    writing_ = true;
    Outgoing& item = queue_.front();
    if (item.isClose) {
      closing_ = true;
      closeCode_ = item.code;
      closeReason_ = item.reason;
      // A control frame holds at most 125 bytes, two of them for the code. Of a 200-byte reason
      // 123 bytes are sent, but closeReason_ keeps all 200 for the delegate.
      std::string reasonText = item.reason.substr(0, 123);
      websocket::close_reason cr(static_cast<websocket::close_code>(item.code),
                                 beast::string_view(reasonText));
      ws_.async_close(cr, [this](const error_code& ec) { onClose(ec); });
      return;
    }
    // The buffer refers to the queued text without copying it, so the item is popped after the
    // write completes. Appending to a deque leaves that reference valid.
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
  // Set when a close is queued, to refuse later items; `closing_` is set only when that close
  // reaches the front, and hands the reporting of the end to onClose().
  bool closeQueued_ = false;
  bool closing_ = false;
  bool shuttingDown_ = false;
  std::function<void()> done_;
  int closeCode_ = 1000;
  std::string closeReason_;
};

}  // namespace platform::web_socket_detail
