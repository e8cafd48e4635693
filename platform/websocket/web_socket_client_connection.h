#pragma once

// The parts of the WebSocket client that its socket front and its two stream variants (plain
// and TLS) share. The variants live in files of their own, so that each Beast stream type is
// instantiated in one translation unit only and nothing else pays for it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/websocket/web_socket.h"

namespace platform::web_socket_detail {

struct ParsedUrl {
  bool secure = false;
  std::string host;
  std::string port;
  std::string target;
};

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

struct Outgoing {
  bool isClose = false;
  std::string text;
  int code = 1000;
  std::string reason;
};

// Network state; touched only on the I/O thread.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual void start() = 0;
  virtual void enqueue(Outgoing item) = 0;
  // Ends all network activity, at once or after the close asked for, then calls `done`.
  virtual void shutdown(std::function<void()> done) = 0;
};

// What a connection is made of, whatever its stream.
struct ClientConnectionParts {
  ParsedUrl url;
  WebSocketOptions options;
  std::shared_ptr<EventSink> sink;
  // Called on the I/O thread with the sub-protocol the server chose.
  std::function<void(std::string)> setProtocol;
};

std::unique_ptr<ClientConnection> makePlainClientConnection(boost::asio::io_context& ioc,
                                                            ClientConnectionParts parts);
// `tls` must outlive the io_context: operations left in it may still hold the stream.
std::unique_ptr<ClientConnection> makeTlsClientConnection(boost::asio::io_context& ioc,
                                                          boost::asio::ssl::context& tls,
                                                          ClientConnectionParts parts);

}  // namespace platform::web_socket_detail
