// The test client over TLS, without certificate checks.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/support/room_test_client_stream.h"

namespace roomserver::test {

namespace ssl = boost::asio::ssl;
using TlsTransport = StreamTransport<beast::ssl_stream<beast::tcp_stream>>;

// Runs on the layer beneath the WebSocket stream, since the upgrade has to travel inside TLS. An
// error here makes StreamTransport::handshake() skip the upgrade.
template <>
void TlsTransport::startTls(beast::error_code& ec) {
  ws_.next_layer().handshake(ssl::stream_base::client, ec);
}

std::unique_ptr<TestClientTransport> connectTls(boost::asio::ip::tcp::socket socket,
                                                const TestClientTransport::Handshake& handshake,
                                                std::string* error) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_none);
  // The stream refers to this context for its whole life. Moving the unique_ptr into the transport
  // leaves the context at the same address, so the reference stays good.
  ssl::context& context = *tls;
  auto transport =
      std::make_unique<TlsTransport>(std::move(tls), beast::tcp_stream(std::move(socket)), context);
  if (!transport->handshake(handshake, error)) return nullptr;
  return transport;
}

}  // namespace roomserver::test
