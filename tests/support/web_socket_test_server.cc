/*
 * Runs a scripted WebSocket server for client tests on one background I/O thread. Each accepted
 * socket gets a session that passes the connection's events to shared state, where they are
 * recorded under a mutex and waiting test threads are woken; a reply comes from the installed
 * handler or is an echo. Calls from tests go the other way, posted to the I/O thread, which alone
 * touches the session list and drives the connections. Ownership runs from connection to session
 * to shared state, with weak pointers back, so the server's list does not keep a finished
 * connection alive.
 */
#include "tests/support/web_socket_test_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/dispatch/progress.h"
#include "platform/websocket/web_socket_server_connection.h"

namespace platform::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Splits a comma-separated header, trims spaces and tabs, and drops blank items. "a, b ,,c" gives
// "a", "b" and "c": in " b " first and last are both 1, so one character is taken.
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

// State shared by the public class, the sessions and the pending accept. The fields from handler
// to accepted are guarded by mutex because test threads and the I/O thread both use them; options
// and port are set before the thread starts and only read afterwards.
struct WebSocketTestServer::Impl : std::enable_shared_from_this<WebSocketTestServer::Impl> {
  Options options;
  net::io_context ioc{1};
  // Keeps the I/O loop running when no operation is pending, until the destructor resets it.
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
  std::vector<std::weak_ptr<WebSocketTestServer::Connection>> sessions;

  void accept();
  void onMessage(WebSocketTestServer::Connection& connection, const std::string& text) {
    MessageHandler current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(text);
      // Copied so that it runs outside the lock: a handler may then call setMessageHandler() or
      // receivedMessages() without deadlock. Waiters are woken before it runs, so
      // waitForMessages() can return before the reply is sent.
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
  // Queues f for the I/O thread and returns without waiting for it; a session that has gone by
  // then is skipped. The captured pointer keeps the state alive until the task has run.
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

// One accepted connection as the tests see it: the shared server connection underneath,
// driven from any thread by posting to the server's I/O thread.
class Session : public WebSocketTestServer::Connection, public WebSocketServerConnectionHandler {
 public:
  explicit Session(std::shared_ptr<WebSocketTestServer::Impl> server)
      : server_(std::move(server)), id_(server_->nextId++) {}

  // Set after construction because the connection is created with its handler. Until then onIo()
  // finds nothing to lock and does nothing.
  void attach(std::shared_ptr<WebSocketServerConnection> connection) {
    connection_ = std::move(connection);
  }

  void send(const std::string& text) override {
    onIo([text](WebSocketServerConnection& c) { c.send(text); });
  }

  void close(int code, const std::string& reason) override {
    onIo([code, reason](WebSocketServerConnection& c) { c.close(code, reason); });
  }

  void drop() override {
    onIo([](WebSocketServerConnection& c) { c.reset(); });
  }

  uint64_t id() const override { return id_; }

  WebSocketUpgradeAnswer upgradeRequested(const WebSocketUpgradeRequest& request) override {
    server_->onUpgradeRequest(request.offeredProtocols);
    if (server_->options.rejectHandshake || !request.isUpgrade) {
      return WebSocketUpgradeAnswer::refuse(403, "forbidden");
    }
    std::string chosen;
    for (const std::string& candidate : splitProtocols(request.offeredProtocols)) {
      for (const std::string& supported : server_->options.protocols) {
        // The client's order decides, not the server's: with "a" and "b" supported, an offer of
        // "b, a" picks "b". The empty test keeps the first match; without a match chosen stays
        // empty.
        if (chosen.empty() && candidate == supported) chosen = candidate;
      }
    }
    return WebSocketUpgradeAnswer::acceptWith(chosen);
  }

  void opened(const WebSocketUpgradeRequest&) override { server_->onAccepted(); }

  void messageReceived(std::string data, bool) override { server_->onMessage(*this, data); }

  void closeReceived(int code, const std::string& reason) override {
    server_->onClosedByPeer(code, reason);
  }

 private:
  // Posts even when already on the I/O thread, so calls keep their order and a callback does not
  // re-enter its own connection.
  template <typename F>
  void onIo(F f) {
    // The connection owns its handler, so the session holds it weakly.
    net::post(server_->ioc, [weak = connection_, f] {
      if (auto connection = weak.lock()) f(*connection);
    });
  }

  std::shared_ptr<WebSocketTestServer::Impl> server_;
  std::weak_ptr<WebSocketServerConnection> connection_;
  uint64_t id_;
};

}  // namespace

void WebSocketTestServer::Impl::accept() {
  acceptor.async_accept(ioc, [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    // Closing the acceptor in the destructor completes the pending accept with an error, which
    // ends the chain and releases self.
    if (ec) return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(self);
    std::shared_ptr<WebSocketServerConnection> connection =
        self->tls ? WebSocketServerConnection::overTls(std::move(socket), *self->tls, {}, session)
                  : WebSocketServerConnection::overTcp(std::move(socket), {}, session);
    // Attached before start(), so a reply sent from the first callback finds its connection.
    session->attach(connection);
    // Pruning at each accept keeps the list from growing with every connection ever made.
    std::erase_if(self->sessions, [](const std::weak_ptr<WebSocketTestServer::Connection>& s) {
      return s.expired();
    });
    self->sessions.push_back(session);
    connection->start();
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
  // Port 0 lets the system pick a free port, which can be read back only after bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept is set up before the thread starts, so the two cannot race. The thread can
  // use a raw pointer because the destructor joins it before releasing impl_.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { platform::runReportingProgress(impl->ioc); });
}

// Shuts down on the I/O thread, which owns the acceptor and the session list. Each drop() posts
// another task, which still counts as work after the guard is reset, so the loop runs it before
// ending. Must be called from another thread, since a thread cannot join itself.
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
  impl_->forEachSession([text](WebSocketTestServer::Connection& s) { s.send(text); });
}

void WebSocketTestServer::closeAll(int code, const std::string& reason) {
  impl_->forEachSession(
      [code, reason](WebSocketTestServer::Connection& s) { s.close(code, reason); });
}

void WebSocketTestServer::dropAll() {
  impl_->forEachSession([](WebSocketTestServer::Connection& s) { s.drop(); });
}

// The count is tested before sleeping, so one already reached returns at once; false means the
// time ran out. Connections that have since ended still count.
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
