#include "tests/support/web_socket_test_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace platform::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::vector<std::string> splitProtocols(const std::string& header) {
  std::vector<std::string> result;
  std::stringstream stream(header);
  std::string item;
  while (std::getline(stream, item, ',')) {
    size_t first = item.find_first_not_of(" \t");
    size_t last = item.find_last_not_of(" \t");
    if (first != std::string::npos) result.push_back(item.substr(first, last - first + 1));
  }
  return result;
}

}  // namespace

class SessionBase : public WebSocketTestServer::Connection {
 public:
  virtual void start() = 0;
};

struct WebSocketTestServer::Impl : std::enable_shared_from_this<WebSocketTestServer::Impl> {
  Options options;
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  std::thread thread;
  uint16_t port = 0;
  std::atomic<uint64_t> nextId{1};

  mutable std::mutex mutex;
  std::condition_variable changed;
  MessageHandler handler;
  std::vector<std::string> received;
  std::string offered;
  int closeCode = 0;
  size_t closes = 0;
  std::string closeReason;
  size_t accepted = 0;
  // Touched only on the I/O thread.
  std::vector<std::weak_ptr<SessionBase>> sessions;

  void accept();
  void onMessage(WebSocketTestServer::Connection& connection, const std::string& text) {
    MessageHandler current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(text);
      current = handler;
    }
    changed.notify_all();
    if (current) {
      current(connection, text);
    } else {
      connection.send(text);
    }
  }
  // Recorded before the upgrade is answered, so a client that saw it open can read it.
  void onUpgradeRequest(const std::string& offeredProtocols) {
    std::lock_guard<std::mutex> lock(mutex);
    offered = offeredProtocols;
  }
  void onAccepted() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++accepted;
    }
    changed.notify_all();
  }
  void onClosedByPeer(int code, const std::string& reason) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closeCode = code;
      closeReason = reason;
      ++closes;
    }
    changed.notify_all();
  }
  template <typename F>
  void forEachSession(F f) {
    net::post(ioc, [self = shared_from_this(), f] {
      for (auto& weak : self->sessions) {
        if (auto session = weak.lock()) f(*session);
      }
    });
  }
};

namespace {

template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<WebSocketTestServer::Impl> server, Stream stream)
      : server_(std::move(server)), ws_(std::move(stream)), id_(server_->nextId++) {}

  void start() override;

  void send(const std::string& text) override {
    net::post(server_->ioc, [self = this->shared_from_this(), text] {
      self->queue_.push_back({false, text, 0});
      self->writeNext();
    });
  }

  void close(int code, const std::string& reason) override {
    net::post(server_->ioc, [self = this->shared_from_this(), code, reason] {
      self->queue_.push_back({true, reason, code});
      self->writeNext();
    });
  }

  void drop() override {
    net::post(server_->ioc, [self = this->shared_from_this()] { self->dropNow(); });
  }

  uint64_t id() const override { return id_; }

  void dropNow() {
    done_ = true;
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    // An abortive close (RST) unless the peer is already gone.
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

 private:
  struct Item {
    bool isClose;
    std::string text;
    int code;
  };

  void readRequest() {
    http::async_read(
        ws_.next_layer(), buffer_, request_,
        [self = this->shared_from_this()](const error_code& ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(const error_code& ec) {
    if (ec || done_) return;
    std::string offered(request_[http::field::sec_websocket_protocol]);
    server_->onUpgradeRequest(offered);
    if (server_->options.rejectHandshake || !websocket::is_upgrade(request_)) {
      auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
                                                                          request_.version());
      response->set(http::field::content_type, "text/plain");
      response->body() = "forbidden";
      response->prepare_payload();
      response->keep_alive(false);
      http::async_write(ws_.next_layer(), *response,
                        [self = this->shared_from_this(), response](const error_code&, size_t) {
                          self->dropNow();
                        });
      return;
    }
    std::string chosen;
    for (const std::string& candidate : splitProtocols(offered)) {
      for (const std::string& supported : server_->options.protocols) {
        if (chosen.empty() && candidate == supported) chosen = candidate;
      }
    }
    ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    ws_.async_accept(request_, [self = this->shared_from_this()](const error_code& ec) {
      if (ec || self->done_) return;
      self->open_ = true;
      self->server_->onAccepted();
      self->read();
      self->writeNext();
    });
  }

  void read() {
    ws_.async_read(readBuffer_, [self = this->shared_from_this()](const error_code& ec, size_t) {
      if (ec == websocket::error::closed) {
        const websocket::close_reason& cr = self->ws_.reason();
        self->server_->onClosedByPeer(static_cast<int>(cr.code),
                                      std::string(cr.reason.data(), cr.reason.size()));
        self->done_ = true;
        return;
      }
      if (ec || self->done_) return;
      std::string text = beast::buffers_to_string(self->readBuffer_.data());
      self->readBuffer_.consume(self->readBuffer_.size());
      self->server_->onMessage(*self, text);
      self->read();
    });
  }

  void writeNext() {
    if (writing_ || !open_ || done_ || queue_.empty()) return;
    writing_ = true;
    Item& item = queue_.front();
    if (item.isClose) {
      websocket::close_reason cr(static_cast<websocket::close_code>(item.code),
                                 beast::string_view(item.text));
      ws_.async_close(cr, [self = this->shared_from_this()](const error_code&) {
        self->writing_ = false;
        self->done_ = true;
      });
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(item.text),
                    [self = this->shared_from_this()](const error_code& ec, size_t) {
                      self->writing_ = false;
                      if (ec) return;
                      self->queue_.pop_front();
                      self->writeNext();
                    });
  }

  std::shared_ptr<WebSocketTestServer::Impl> server_;
  websocket::stream<Stream> ws_;
  uint64_t id_;
  beast::flat_buffer buffer_;
  beast::flat_buffer readBuffer_;
  http::request<http::string_body> request_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool done_ = false;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
void Session<PlainStream>::start() {
  readRequest();
}

template <>
void Session<TlsStream>::start() {
  ws_.next_layer().async_handshake(ssl::stream_base::server,
                                   [self = shared_from_this()](const error_code& ec) {
                                     if (ec) return;
                                     self->readRequest();
                                   });
}

}  // namespace

void WebSocketTestServer::Impl::accept() {
  acceptor.async_accept(ioc, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    if (ec) return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> session;
    if (self->tls) {
      session = std::make_shared<Session<TlsStream>>(
          self, TlsStream(beast::tcp_stream(std::move(socket)), *self->tls));
    } else {
      session = std::make_shared<Session<PlainStream>>(self, PlainStream(std::move(socket)));
    }
    std::erase_if(self->sessions, [](const std::weak_ptr<SessionBase>& s) { return s.expired(); });
    self->sessions.push_back(session);
    session->start();
    self->accept();
  });
}

WebSocketTestServer::WebSocketTestServer() : WebSocketTestServer(Options()) {}

WebSocketTestServer::WebSocketTestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.certificateFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.certificateFile);
    impl_->tls->use_private_key_file(impl_->options.privateKeyFile, ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

WebSocketTestServer::~WebSocketTestServer() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->drop();
    }
    impl->work.reset();
  });
  impl_->thread.join();
}

uint16_t WebSocketTestServer::port() const { return impl_->port; }

std::string WebSocketTestServer::url() const {
  if (impl_->tls) return "wss://localhost:" + std::to_string(impl_->port) + "/";
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

void WebSocketTestServer::setMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void WebSocketTestServer::sendToAll(const std::string& text) {
  impl_->forEachSession([text](SessionBase& s) { s.send(text); });
}

void WebSocketTestServer::closeAll(int code, const std::string& reason) {
  impl_->forEachSession([code, reason](SessionBase& s) { s.close(code, reason); });
}

void WebSocketTestServer::dropAll() {
  impl_->forEachSession([](SessionBase& s) { s.drop(); });
}

bool WebSocketTestServer::waitForConnections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

bool WebSocketTestServer::waitForMessages(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

bool WebSocketTestServer::waitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closes > 0; });
}

size_t WebSocketTestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::string> WebSocketTestServer::receivedMessages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

std::string WebSocketTestServer::lastOfferedProtocols() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->offered;
}

int WebSocketTestServer::lastCloseCode() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->closeCode;
}

std::string WebSocketTestServer::lastCloseReason() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->closeReason;
}

}  // namespace platform::test
