// The test client over plain TCP.

#include "tests/support/room_test_client_stream.h"

namespace roomserver::test {

using PlainTransport = StreamTransport<beast::tcp_stream>;

// Leaves the error clear, so StreamTransport::handshake() goes straight on to the WebSocket
// upgrade. This specialization must come before connectPlain(), whose handshake call would
// otherwise instantiate the general template first.
template <>
void PlainTransport::startTls(beast::error_code&) {}

std::unique_ptr<TestClientTransport> connectPlain(boost::asio::ip::tcp::socket socket,
                                                  const TestClientTransport::Handshake& handshake,
                                                  std::string* error) {
  auto transport = std::make_unique<PlainTransport>(nullptr, beast::tcp_stream(std::move(socket)));
  if (!transport->handshake(handshake, error)) return nullptr;
  return transport;
}

}  // namespace roomserver::test
