#pragma once

// The stream side of the test client, made for plain TCP or TLS in files of their own so
// that each Beast stream type is compiled once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace roomserver::test {

// Every member runs on the I/O thread of the client once connect*() has returned.
class TestClientTransport {
 public:
  struct Events {
    std::function<void(std::string text)> message;
    // The connection ended: `clean` when a close frame came, with its code.
    std::function<void(bool clean, int code)> ended;
  };
  struct Handshake {
    std::string host;
    std::string target;
    std::vector<std::string> protocols;
  };

  virtual ~TestClientTransport() = default;
  virtual void startReading(Events events) = 0;
  // Queued; frames go out one at a time, in order.
  virtual void write(std::string text) = 0;
  virtual void close() = 0;
  virtual void closeSocket() = 0;
};

// Upgrade `socket` (already connected) synchronously; absent when it fails, the reason in
// `error`.
std::unique_ptr<TestClientTransport> connectPlain(boost::asio::ip::tcp::socket socket,
                                                  const TestClientTransport::Handshake& handshake,
                                                  std::string* error);
// TLS without certificate checks (the tests make their own certificates).
std::unique_ptr<TestClientTransport> connectTls(boost::asio::ip::tcp::socket socket,
                                                const TestClientTransport::Handshake& handshake,
                                                std::string* error);

}  // namespace roomserver::test
