// The WebSocket client over plain TCP ("ws://").

#include "platform/websocket/web_socket_client_stream.h"

namespace platform::web_socket_detail {

using PlainStream = beast::tcp_stream;

// Plain TCP has no security step, so this variant goes straight to the WebSocket handshake,
// whereas the TLS one calls startHandshake() only after its own handshake has succeeded.
template <>
void StreamConnection<PlainStream>::startTls() {
  startHandshake();
}

std::unique_ptr<ClientConnection> makePlainClientConnection(net::io_context& ioc,
                                                            ClientConnectionParts parts) {
  return std::make_unique<StreamConnection<PlainStream>>(ioc, std::move(parts), ioc);
}

}  // namespace platform::web_socket_detail
