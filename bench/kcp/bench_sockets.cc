/*
 * Blocking IPv4 TCP helpers and an echo server built on them. The server accepts on one thread and
 * gives each connection a worker that sends back what it reads. A mutex guards the lists of
 * clients and workers, and descriptors stay open until the destructor has joined their threads.
 */
#include "bench/kcp/bench_sockets.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Disables Nagle's algorithm, so small writes leave without waiting for earlier ones to be
// acknowledged.
void setNoDelay(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

sockaddr_in ipv4Address(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

sockaddr_in loopbackAddress(uint16_t port) { return ipv4Address("127.0.0.1", port); }

// Asks the socket itself, so binding to port 0 yields the port the system picked.
uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int listenTcp(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTcp(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setNoDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part: if 4096 of 10000 bytes go, the loop continues with 5904. MSG_NOSIGNAL
// turns a closed peer into a false result instead of SIGPIPE.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the peer closes midway; the buffer may then be partly filled.
bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

EchoServer::EchoServer(const sockaddr_in& address) : fd_(listenTcp(address)), port_(portOf(fd_)) {
  thread_ = std::thread([this] { acceptLoop(); });
}

EchoServer::~EchoServer() {
  // Wakes the blocked accept. Joining before locking matters, because acceptLoop takes the same
  // mutex.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
  std::lock_guard lock(mutex_);
  for (int c : clients_) shutdown(c, SHUT_RDWR);
  for (auto& w : workers_) w.join();
  for (int c : clients_) close(c);
}

void EchoServer::acceptLoop() {
  for (;;) {
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    setNoDelay(c);
    std::lock_guard lock(mutex_);
    clients_.push_back(c);
    workers_.emplace_back([c] {
      char buf[4096];
      for (ssize_t n; (n = recv(c, buf, sizeof(buf), 0)) > 0;) {
        if (!writeAll(c, buf, static_cast<size_t>(n))) break;
      }
      // Tells the peer that no more echoes follow; the destructor closes the descriptor.
      shutdown(c, SHUT_WR);
    });
  }
}
