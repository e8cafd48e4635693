// The server side of a WebSocket over TLS.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket/web_socket_server_stream.h"

namespace platform {

namespace web_socket_detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
void ServerStreamConnection<TlsStream>::startTls() {
  // The deadline set by start() also covers this handshake, so with the time limit on, a silent
  // peer ends in the error branch.
  auto self = shared();
  ws_.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                   [self](beast::error_code ec) {
                                     // No request has been read yet, so the handler gets
                                     // ended(false) and nothing else.
                                     if (ec) return self->finish();
                                     self->readUpgrade();
                                   });
}

}  // namespace web_socket_detail

std::shared_ptr<WebSocketServerConnection> WebSocketServerConnection::overTls(
    boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
    WebSocketServerSettings settings, std::shared_ptr<Handler> handler) {
  using Connection = web_socket_detail::ServerStreamConnection<web_socket_detail::TlsStream>;
  // The last two arguments build the TLS stream: the TCP layer, already holding the accepted
  // socket, and the context with the server's TLS settings.
  return std::make_shared<Connection>(std::move(settings), std::move(handler),
                                      boost::beast::tcp_stream(std::move(socket)), tls);
}

}  // namespace platform
