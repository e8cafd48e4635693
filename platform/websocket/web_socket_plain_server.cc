// The server side of a WebSocket over plain TCP.

#include "platform/websocket/web_socket_server_stream.h"

namespace platform {

namespace web_socket_detail {

template <>
void ServerStreamConnection<beast::tcp_stream>::startTls() {
  readUpgrade();
}

}  // namespace web_socket_detail

std::shared_ptr<WebSocketServerConnection> WebSocketServerConnection::overTcp(
    boost::asio::ip::tcp::socket socket, WebSocketServerSettings settings,
    std::shared_ptr<Handler> handler) {
  using Connection = web_socket_detail::ServerStreamConnection<boost::beast::tcp_stream>;
  return std::make_shared<Connection>(std::move(settings), std::move(handler), std::move(socket));
}

}  // namespace platform
