#pragma once

// Blocking TCP helpers of the benchmark and the echo server at the far end of every path.

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

sockaddr_in ipv4Address(const std::string& host, uint16_t port);
sockaddr_in loopbackAddress(uint16_t port);
uint16_t portOf(int fd);

// A listening socket on `address` (port 0 picks one), -1 when it cannot be made.
int listenTcp(const sockaddr_in& address);
// A connected socket without Nagle's delay, -1 when the connection fails.
int connectTcp(const sockaddr_in& address);

// Small messages must not wait behind Nagle's algorithm for an acknowledgement.
void setNoDelay(int fd);

bool writeAll(int fd, const char* data, size_t size);
bool readAll(int fd, char* data, size_t size);

// Echoes every byte on each accepted connection. Listens on `address` (port 0 picks one).
class EchoServer {
 public:
  explicit EchoServer(const sockaddr_in& address);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void acceptLoop();

  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};
