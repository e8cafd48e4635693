/*
 * Runs the server end of a WebSocket as a chain of asynchronous steps: start(), startTls(),
 * readUpgrade(), then either refuse() or accepted(). Once open, two loops run side by side:
 * readNext() and readDone() hand frames to the handler, while writeNext() and written() drain the
 * queue one message at a time. An open connection ends through the read loop; write and close
 * errors are left for it to notice. The flags and the queue have no lock and rely on one I/O
 * thread. A shared_ptr must own the object before start(), since each step takes a reference to
 * it.
 */
#pragma once

// A server connection over one Beast stream type. Only the two files that instantiate it
// (plain and TLS) include this header: the Beast templates are costly to compile, and each
// stream type is compiled once.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/websocket/web_socket_server_connection.h"

namespace platform::web_socket_detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

inline constexpr std::chrono::seconds kServerHandshakeTimeout{30};
// The longest reason a close frame carries.
inline constexpr size_t kMaxCloseReasonBytes = 123;

template <class Next>
class ServerStreamConnection : public WebSocketServerConnection,
                               public std::enable_shared_from_this<ServerStreamConnection<Next>> {
 public:
  // The trailing arguments go unchanged to the stream's constructor: a socket for plain TCP, a
  // tcp_stream and an SSL context for TLS.
  template <class... StreamArgs>
  ServerStreamConnection(WebSocketServerSettings settings, std::shared_ptr<Handler> handler,
                         StreamArgs&&... streamArgs)
      : settings_(std::move(settings)),
        handler_(std::move(handler)),
        ws_(std::forward<StreamArgs>(streamArgs)...) {}

  void start() override {
    if (settings_.limitHandshakeTime) {
      // One deadline covers everything up to the upgrade answer. It is not renewed between steps,
      // so a peer that spends 20 s on the TLS handshake has 10 s left to send its request.
      beast::get_lowest_layer(ws_).expires_after(kServerHandshakeTimeout);
    }
    startTls();
  }

  void send(std::string text) override {
    if (ended_ || closing_) return;
    queue_.push_back(std::move(text));
    // Before the upgrade the text only waits in the queue and accepted() starts the writing.
    // During a write, written() picks it up, because Beast allows one pending write at a time.
    if (open_ && !writing_) writeNext();
  }

  void close(int code, std::string reason) override {
    if (ended_ || closing_) return;
    // No close frame can be sent before the upgrade, so the socket is dropped, and texts queued so
    // far are lost with it.
    if (!open_) return reset();
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    if (closeReason_.size() > kMaxCloseReasonBytes) closeReason_.resize(kMaxCloseReasonBytes);
    // With a write pending, written() sends the close frame after the last queued message.
    // closing_ already makes send() ignore new texts, so the queue can only shrink.
    if (!writing_) closeNow();
  }

  void reset() override {
    if (ended_) return;
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // A zero linger time makes close() discard unsent data and send a reset instead of an orderly
    // end.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    // The pending operations now fail and end the connection.
  }

 private:
  // Defined by each stream variant: the TLS handshake, then readUpgrade(); or readUpgrade().
  void startTls();

  // Completion handlers capture this pointer, which keeps the stream and its buffers alive until
  // the operation completes, even if the owner has let go.
  std::shared_ptr<ServerStreamConnection> shared() { return this->shared_from_this(); }

  void readUpgrade() {
    // The parser is a member because the asynchronous read uses it after this method returns. The
    // body limit has to be set before reading starts.
    parser_.emplace();
    if (settings_.maxRequestBodyBytes) parser_->body_limit(*settings_.maxRequestBodyBytes);
    auto self = shared();
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->upgradeRead(ec); });
  }

  void upgradeRead(beast::error_code ec) {
    if (ec) return finish();
    auto httpRequest = parser_->release();
    auto offered = httpRequest[http::field::sec_websocket_protocol];
    request_.isUpgrade = websocket::is_upgrade(httpRequest);
    request_.target = std::string(httpRequest.target());
    request_.offeredProtocols = std::string(offered.data(), offered.size());
    // The error code overload is used because the peer may already be gone, and the throwing one
    // would then raise an exception out of the I/O handler.
    beast::error_code remoteError;
    auto remote = beast::get_lowest_layer(ws_).socket().remote_endpoint(remoteError);
    request_.remoteAddress = remoteError ? "" : remote.address().to_string();
    WebSocketUpgradeAnswer answer = handler_->upgradeRequested(request_);
    // An accepting answer cannot turn an ordinary HTTP request into a WebSocket. acceptWith()
    // leaves the status at 400, so such a request gets a 400 with an empty body.
    if (!answer.accept || !request_.isUpgrade) return refuse(httpRequest, std::move(answer));
    if (settings_.limitHandshakeTime) {
      // The WebSocket stream runs its own timers from here on. The TCP deadline has to be off
      // first, or it would cut the open connection 30 s after start().
      beast::get_lowest_layer(ws_).expires_never();
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    }
    ws_.set_option(websocket::stream_base::decorator(
        [serverName = settings_.serverName,
         protocol = answer.protocol](websocket::response_type& res) {
          if (!serverName.empty()) res.set(http::field::server, serverName);
          if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
    if (settings_.maxMessageBytes) ws_.read_message_max(*settings_.maxMessageBytes);
    auto self = shared();
    ws_.async_accept(httpRequest, [self](beast::error_code ec) { self->accepted(ec); });
  }

  void refuse(const http::request<http::string_body>& request, WebSocketUpgradeAnswer answer) {
    response_.emplace(static_cast<http::status>(answer.status), request.version());
    if (!settings_.serverName.empty()) response_->set(http::field::server, settings_.serverName);
    response_->set(http::field::content_type, "text/plain");
    response_->keep_alive(false);
    response_->body() = std::move(answer.body);
    // Content-Length is computed from the body, so this must come after the body is set. The
    // response is a member because it must outlive the asynchronous write.
    response_->prepare_payload();
    auto self = shared();
    http::async_write(ws_.next_layer(), *response_, [self](beast::error_code, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->finish();
    });
  }

  void accepted(beast::error_code ec) {
    if (ec) return finish();
    open_ = true;
    handler_->opened(request_);
    readNext();
    // opened() may have called send(), which starts a write itself; testing writing_ prevents a
    // second one at the same time.
    if (!queue_.empty() && !writing_) writeNext();
  }

  void readNext() {
    auto self = shared();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) { self->readDone(ec); });
  }

  void readDone(beast::error_code ec) {
    // Beast reports a completed close as an error of the read. The handler gets the peer's code
    // and reason first, then finish() ends the connection as for other errors.
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws_.reason();
      handler_->closeReceived(static_cast<int>(reason.code),
                              std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec) return finish();
    // The frame is copied out before the buffer is emptied, because the next read appends to
    // whatever the buffer still holds.
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    // One large message must not leave an idle connection holding its size.
    if (buffer_.capacity() > kKeptReadBufferBytes) buffer_.shrink_to_fit();
    handler_->messageReceived(std::move(data), ws_.got_text());
    if (!ended_) readNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.text(true);
    auto self = shared();
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self](beast::error_code ec, size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    writing_ = false;
    if (ec) return;  // the read side sees the failure and ends the connection
    // The write refers to the string at the front without copying it, so it may leave the queue
    // only now. Appending to a deque does not move the existing elements.
    queue_.pop_front();
    if (!queue_.empty()) return writeNext();
    if (closing_) closeNow();
  }

  void closeNow() {
    auto self = shared();
    // The result is not needed: the read loop sees the close or the failure and calls finish().
    ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(closeCode_), closeReason_),
        [self](beast::error_code) {});
  }

  void finish() {
    if (ended_) return;
    // Set before the handler is called, so that a send(), close() or reset() made from ended()
    // does nothing.
    ended_ = true;
    queue_.clear();
    handler_->ended(open_);
  }

  static constexpr size_t kKeptReadBufferBytes = 64 * 1024;

  WebSocketServerSettings settings_;
  std::shared_ptr<Handler> handler_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  WebSocketUpgradeRequest request_;
  std::deque<std::string> queue_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  int closeCode_ = 1000;
  std::string closeReason_;
};

}  // namespace platform::web_socket_detail
