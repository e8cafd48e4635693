/*
 * Runs one accept at a time: acceptNext() starts it, acceptDone() hands the socket on or refuses
 * it and then starts the next, and a failure goes through retryLater(), whose timer leads back to
 * acceptNext(). Handlers hold a weak pointer and the generation they were started in, so one that
 * outlives the listener or its listening socket does nothing. The count of open connections rises
 * here and falls only through connectionEnded(), which the owner has to call once for each socket
 * it was given.
 */
#include "tools/roomserver/connection_listener.h"

#include "platform/log/log.h"

namespace roomserver {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using platform::log::Level;

std::shared_ptr<ConnectionListener> ConnectionListener::create(net::io_context& ioc,
                                                               Options options, Accepted accepted) {
  return std::make_shared<ConnectionListener>(ioc, options, std::move(accepted));
}

ConnectionListener::ConnectionListener(net::io_context& ioc, Options options, Accepted accepted)
    : ioc_(ioc), options_(options), accepted_(std::move(accepted)), retry_(ioc) {}

bool ConnectionListener::listen(const tcp::endpoint& endpoint, std::string* error) {
  // Closing first means that a failed listen() leaves the listener closed, not on its former
  // endpoint.
  close();
  boost::system::error_code ec;
  tcp::acceptor acceptor(ioc_);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  // Read back from the socket, since binding to port 0 lets the system choose the port.
  if (!ec) port_ = acceptor.local_endpoint(ec).port();
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  acceptor_.emplace(std::move(acceptor));
  ++generation_;
  failedAccepts_ = 0;
  acceptNext();
  return true;
}

void ConnectionListener::close() {
  retry_.cancel();
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
  // A completion already queued when its operation is cancelled can still report success; the new
  // generation makes it return without effect.
  ++generation_;
}

void ConnectionListener::connectionEnded() {
  if (open_ > 0) --open_;
}

void ConnectionListener::acceptNext() {
  if (!acceptor_) return;
  acceptor_->async_accept([weak = weak_from_this(), generation = generation_](
                              const boost::system::error_code& ec, Socket socket) {
    auto self = weak.lock();
    if (!self || generation != self->generation_) return;
    self->acceptDone(ec, std::move(socket));
  });
}

void ConnectionListener::acceptDone(const boost::system::error_code& ec, Socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) return retryLater(ec);
  if (failedAccepts_ > 0) {
    platform::log::logf(Level::Info, "[roomserver] accepting again after %zu failed accepts",
                        failedAccepts_);
    failedAccepts_ = 0;
  }
  if (open_ >= options_.maxConnections) {
    refuse(std::move(socket));
  } else {
    refusedAtCap_ = 0;
    // Counted before the callback, which may call connectionEnded() at once. With a limit of 2, a
    // third socket finds open_ at 2 and is refused.
    ++open_;
    accepted_(std::move(socket));
  }
  acceptNext();
}

void ConnectionListener::retryLater(const boost::system::error_code& ec) {
  if (failedAccepts_++ == 0) {
    platform::log::logf(Level::Warning, "[roomserver] accept failed: %s; retrying every %lld ms",
                        ec.message().c_str(), static_cast<long long>(options_.retryDelay.count()));
  }
  retry_.expires_after(options_.retryDelay);
  retry_.async_wait(
      [weak = weak_from_this(), generation = generation_](const boost::system::error_code& waited) {
        auto self = weak.lock();
        if (waited || !self || generation != self->generation_) return;
        self->acceptNext();
      });
}

void ConnectionListener::refuse(Socket socket) {
  if (refusedAtCap_++ == 0) {
    platform::log::logf(Level::Warning,
                        "[roomserver] %zu connections open, the most allowed; refusing new ones",
                        open_);
  }
  boost::system::error_code ignored;
  // A zero linger time makes close() reset the connection, so no TIME_WAIT state stays behind on
  // this side.
  socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace roomserver
