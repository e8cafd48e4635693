#pragma once

// The server side of the TCP-over-KCP tunnel: a UDP endpoint that accepts KCP conversations
// and carries each one to a new TCP connection to a fixed address (the signalling server's
// WebSocket port), with the tunnel's KCP settings. Runs on its own thread.
//
// A conversation opens only for a data segment that KCP takes, and within the limits; a
// target that does not read makes the conversation stop reading KCP, which closes its
// receive window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// How many conversations a KCP server side keeps open, and for how long a silent one lives.
// Every conversation holds a TCP connection to the target, so these bound its descriptors.
struct KcpSessionLimits {
  size_t maxSessions = 256;
  // Per source IPv4 address, whatever its ports.
  size_t maxSessionsPerAddress = 16;
  // A conversation that receives nothing for this long is closed (the client drops a
  // replaced conversation without telling the server).
  uint32_t idleTimeoutMs = 60000;
};

class KcpProxyServer {
 public:
  struct Options {
    // UDP address to bind; port 0 picks a free one.
    std::string udpAddress = "127.0.0.1";
    uint16_t udpPort = 0;
    // Where each conversation's bytes go.
    std::string targetHost = "127.0.0.1";
    uint16_t targetPort = 0;
    KcpSessionLimits limits;
  };

  // Null when the UDP socket cannot be bound or the target is not an IPv4 address/host.
  static std::unique_ptr<KcpProxyServer> start(Options options);
  ~KcpProxyServer();
  KcpProxyServer(const KcpProxyServer&) = delete;
  KcpProxyServer& operator=(const KcpProxyServer&) = delete;

  uint16_t udpPort() const;
  // Conversations open now and accepted in total.
  size_t conversationCount() const;
  size_t acceptedCount() const;

  struct Impl;

 private:
  explicit KcpProxyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
