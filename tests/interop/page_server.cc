/*
 * Answers HTTP requests one connection at a time on a single background thread. After start has
 * bound the socket and learnt its port, serve accepts a client, answer reads the request head,
 * looks up the path and writes the reply, and serve closes the connection. The file table is
 * shared with add under a mutex, so files can be added while the server runs. Destruction shuts
 * the listener down to end the loop.
 */
#include "tests/interop/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace interop {
namespace {

// Checked before each read of up to 2048 bytes, so a request can end slightly above it, at most
// 16383 + 2048 = 18431 bytes.
constexpr size_t kMaxRequestBytes = 16384;

// A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a client that has gone
// into an error return instead of a SIGPIPE that would kill the process.
void writeAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += size_t(n);
  }
}

// The path of a "GET /path?query HTTP/1.1" request line, without its query.
std::string requestedPath(const std::string& request) {
  if (request.rfind("GET ", 0) != 0) return "";
  // For "GET /peer.html?x=1 HTTP/1.1" the search from index 4 stops at the question mark, index
  // 14, and yields "/peer.html".
  size_t end = request.find_first_of(" ?", 4);
  return end == std::string::npos ? "" : request.substr(4, end - 4);
}

}  // namespace

PageServer::PageServer() = default;

PageServer::~PageServer() {
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    // Joined before the close, so the thread cannot call accept on a descriptor number that has
    // been reused.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
}

bool PageServer::start(std::string& error) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is zero in the bind, so the kernel picks a free one, and getsockname writes it back
  // into address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("page server: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void PageServer::add(const std::string& path, File file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = std::move(file);
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::serve() {
  while (true) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // These two errors concern a single call or connection; any other, including the one caused
      // by the shutdown, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    answer(client);
    ::close(client);
  }
}

void PageServer::answer(int client) {
  std::string request;
  char buffer[2048];
  // Reads up to the blank line that ends the headers; a request body is not waited for.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, size_t(n));
  }
  File file;
  bool found = false;
  {
    // The file is copied out under the lock, so a slow client does not hold up add while the reply
    // is sent.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(requestedPath(request));
    if (it != files_.end()) {
      file = it->second;
      found = true;
    }
  }
  if (!found) file = {"text/plain", "not found\n"};
  writeAll(client, std::string(found ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
                       "\r\nContent-Type: " + file.contentType +
                       "\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(file.body.size()) + "\r\nConnection: close\r\n\r\n" +
                       file.body);
}

}  // namespace interop
