#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace roomserver {

// Accepts TCP connections on an io_context for a server whose connections all run on that
// context's one thread (every member is called there).
//
// - A failed accept (descriptors exhausted, for example) does not end accepting: the first
//   failure of a run is logged and the accept is tried again after a short back-off, until
//   one succeeds (also logged).
// - At most `maxConnections` accepted sockets are open at once. One more is closed as soon
//   as it is accepted, so that it gives its descriptor back at once; the first such refusal
//   of a run is logged. The server reports each connection's end with connectionEnded().
class ConnectionListener : public std::enable_shared_from_this<ConnectionListener> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Accepted = std::function<void(Socket socket)>;

  struct Options {
    size_t maxConnections = 4096;
    std::chrono::milliseconds retryDelay{100};
  };

  static std::shared_ptr<ConnectionListener> create(boost::asio::io_context& ioc, Options options,
                                                    Accepted accepted);
  ConnectionListener(boost::asio::io_context& ioc, Options options, Accepted accepted);
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Binds, listens and starts accepting; false (with the reason in `error`) when the
  // endpoint cannot be used.
  bool listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string* error);
  // Stops accepting and closes the listening socket; accepted connections are not touched.
  void close();
  bool listening() const { return acceptor_.has_value(); }
  uint16_t port() const { return port_; }

  // One accepted connection has ended.
  void connectionEnded();
  size_t openConnections() const { return open_; }

 private:
  void acceptNext();
  void acceptDone(const boost::system::error_code& ec, Socket socket);
  void retryLater(const boost::system::error_code& ec);
  void refuse(Socket socket);

  boost::asio::io_context& ioc_;
  Options options_;
  Accepted accepted_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::steady_timer retry_;
  // Each listen() starts a new generation, so that completions of a closed acceptor are
  // told apart from those of its successor.
  uint64_t generation_ = 0;
  uint16_t port_ = 0;
  size_t open_ = 0;
  size_t failedAccepts_ = 0;
  size_t refusedAtCap_ = 0;
};

}  // namespace roomserver
