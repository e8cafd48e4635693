// The WebSocket client over TLS ("wss://"): the server's certificate is checked against the
// trust store and the URL's host name, which is also sent as SNI.

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket/web_socket_client_stream.h"

namespace platform::web_socket_detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <>
void StreamConnection<TlsStream>::startTls() {
  TlsStream& stream = ws_.next_layer();
  // SNI carries the host name; IP literals are not sent as SNI.
  error_code addressError;
  net::ip::make_address(url_.host, addressError);
  if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), url_.host.c_str())) {
    fail(WebSocket::kTlsFailedCode, "cannot set the TLS server name");
    return;
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(url_.host));
  tcpLayer().expires_after(kConnectTimeout);
  stream.async_handshake(ssl::stream_base::client, [this](const error_code& ec) {
    if (phase_ == Phase::Finished) return;
    if (ec) {
      int fixed = isTlsError(ec) ? WebSocket::kTlsFailedCode : WebSocket::kConnectFailedCode;
      failConnecting(ec, fixed, "TLS handshake with " + url_.host + " failed");
      return;
    }
    startHandshake();
  });
}

std::unique_ptr<ClientConnection> makeTlsClientConnection(net::io_context& ioc, ssl::context& tls,
                                                          ClientConnectionParts parts) {
  return std::make_unique<StreamConnection<TlsStream>>(ioc, std::move(parts), ioc, tls);
}

}  // namespace platform::web_socket_detail
