#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace interop {

// Serves a fixed set of files over HTTP/1.0 on 127.0.0.1 at an ephemeral port, from a thread
// of its own: a GET of a known path gets its body, anything else 404.
class PageServer {
 public:
  struct File {
    std::string contentType;
    std::string body;
  };

  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // False with `error` set when no socket could be made.
  bool start(std::string& error);
  void add(const std::string& path, File file);
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  void serve();
  void answer(int client);

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, File> files_;
};

}  // namespace interop
