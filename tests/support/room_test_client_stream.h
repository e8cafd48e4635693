#pragma once

// The test client's transport over one Beast stream type; included only by the files that
// instantiate it.

// Boost 1.74's coroutine header uses std::exchange without including <utility>, so it
// comes first.
// clang-format off
#include <utility>
// clang-format on

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <string>

#include "tests/support/room_test_client_transport.h"

namespace roomserver::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

template <class Stream>
class StreamTransport : public TestClientTransport {
 public:
  // `tls` (null for plain TCP) is kept for as long as the stream that uses it.
  template <class... StreamArgs>
  explicit StreamTransport(std::unique_ptr<boost::asio::ssl::context> tls,
                           StreamArgs&&... streamArgs)
      : tls_(std::move(tls)), ws_(std::forward<StreamArgs>(streamArgs)...) {}

  bool handshake(const Handshake& handshake, std::string* error) {
    beast::error_code ec;
    startTls(ec);
    websocket::response_type response;
    if (!ec) {
      std::string protocols;
      for (const auto& p : handshake.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
      ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
      ws_.handshake(response, handshake.host, handshake.target, ec);
    }
    if (ec && error) *error = ec.message() + " (" + std::to_string(response.result_int()) + ")";
    return !ec;
  }

  void startReading(Events events) override {
    events_ = std::move(events);
    readNext();
  }

  void write(std::string text) override {
    outgoing_.push_back(std::move(text));
    writeNext();
  }

  void close() override {
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  void closeSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // The TLS handshake where there is one; defined by each stream variant.
  void startTls(beast::error_code& ec);

  void readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      if (ec) {
        events_.ended(ec == websocket::error::closed, ws_.reason().code);
        return;
      }
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      events_.message(std::move(text));
      readNext();
    });
  }

  void writeNext() {
    if (writing_ || outgoing_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(outgoing_.front()), [this](beast::error_code ec, size_t) {
      writing_ = false;
      if (ec) return;
      outgoing_.pop_front();
      writeNext();
    });
  }

  std::unique_ptr<boost::asio::ssl::context> tls_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  Events events_;
};

}  // namespace roomserver::test
