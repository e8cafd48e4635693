/*
 * Imitates a lossy link on loopback with two relays that delay traffic 25 ms each way. UdpRelay
 * discards datagrams by the loss draw, whereas TcpRelay delivers every byte it can and turns each
 * drawn loss into extra delay and extra counted bytes. Each relay starts its thread in the
 * constructor and joins it in the destructor before closing the sockets that thread uses.
 */
#include "bench/kcp/tcp_model.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "bench/kcp/bench_sockets.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kOneWay = 25ms;

}  // namespace

UdpRelay::UdpRelay(uint16_t serverPort, double loss, uint32_t seed)
    : loss_(loss),
      random_(seed),
      clientSide_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      serverSide_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      server_(loopbackAddress(serverPort)) {
  // Port 0 gives each socket a port of its own: the client sends to one, and the server sees the
  // other as its peer.
  sockaddr_in a = loopbackAddress(0);
  bind(clientSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  bind(serverSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  thread_.join();
  close(clientSide_);
  close(serverSide_);
}

uint16_t UdpRelay::port() const { return portOf(clientSide_); }

void UdpRelay::receive(int fd, bool toServer) {
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    // Replies go to whoever sent last, so the relay serves one client at a time.
    if (toServer) client_ = from;
    // Counted before the draw, so dropped datagrams are included: 200 bytes of payload add 228.
    bytes_ += static_cast<uint64_t>(n) + 28;
    if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) continue;
    // The running number separates datagrams due at the same instant and keeps them in arrival
    // order.
    pending_.emplace(std::make_pair(Clock::now() + kOneWay, order_++),
                     Pending{toServer, std::string(buf, static_cast<size_t>(n))});
  }
}

void UdpRelay::run() {
  while (!stop_) {
    pollfd fds[2] = {{clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
    poll(fds, 2, 1);
    receive(clientSide_, true);
    receive(serverSide_, false);
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.begin()->first.first <= now) {
      const Pending& p = pending_.begin()->second;
      const int fd = p.toServer ? serverSide_ : clientSide_;
      const sockaddr_in& to = p.toServer ? server_ : client_;
      sendto(fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
      pending_.erase(pending_.begin());
    }
  }
}

TcpRelay::TcpRelay(uint16_t targetPort, double loss, uint32_t seed)
    : loss_(loss),
      random_(seed),
      listener_(listenTcp(loopbackAddress(0))),
      targetPort_(targetPort) {
  thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
  // Wakes an accept still waiting. With a connection already accepted, the join lasts until both
  // of its directions end.
  shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(listener_);
}

uint16_t TcpRelay::port() const { return portOf(listener_); }

// The extra time a stream of segments needs to get through, by the loss draw.
TcpRelay::Clock::duration TcpRelay::recoveryDelay(size_t size) {
  // Both directions draw from the one generator, each on its own thread.
  std::lock_guard lock(randomMutex_);
  Clock::duration worst{};
  // Rounds up: 4096 bytes make three segments of 1448, 1448 and 1200.
  const size_t segments = (size + 1447) / 1448;
  for (size_t s = 0; s < segments; ++s) {
    const size_t payload = std::min<size_t>(1448, size - s * 1448);
    Clock::duration delay{};
    auto rto = std::chrono::duration_cast<Clock::duration>(250ms);
    bytes_ += payload + 52;
    // Each loss doubles the next wait, so two in a row cost 250 + 500 = 750 ms. A 200-byte segment
    // counts 252 bytes per try.
    while (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) {
      delay += rto;
      rto *= 2;
      bytes_ += payload + 52;
    }
    bytes_ += 52;  // the acknowledgement
    // The segments' delays overlap, so the slowest one decides rather than their sum.
    worst = std::max(worst, delay);
  }
  return worst;
}

// Reads on the calling thread and writes on a second one, so that a chunk waiting for its due time
// does not hold up the reading and time-stamping of those behind it.
void TcpRelay::pipe(int from, int to, Direction& d) {
  std::thread writer([&d, to] {
    for (;;) {
      std::unique_lock lock(d.mutex);
      d.cv.wait(lock, [&] { return !d.chunks.empty() || d.ended; });
      // Chunks still queued when the input ends are written first; only an empty queue stops the
      // writer.
      if (d.chunks.empty()) return;
      Chunk c = std::move(d.chunks.front());
      d.chunks.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(c.due);
      if (!writeAll(to, c.data.data(), c.data.size())) return;
    }
  });
  char buf[4096];
  for (ssize_t n; (n = recv(from, buf, sizeof(buf), 0)) > 0;) {
    const auto due = Clock::now() + kOneWay + recoveryDelay(static_cast<size_t>(n));
    std::lock_guard lock(d.mutex);
    // A chunk never overtakes an earlier one, as in a TCP stream: if one is due at 275 ms, a later
    // one computed for 125 ms also waits until 275.
    d.lastDue = std::max(d.lastDue, due);
    d.chunks.push_back({d.lastDue, std::string(buf, static_cast<size_t>(n))});
    d.cv.notify_one();
  }
  {
    std::lock_guard lock(d.mutex);
    d.ended = true;
    d.cv.notify_one();
  }
  writer.join();
  // Passes the end of the stream on, after the writer has finished, while the opposite direction
  // stays open.
  shutdown(to, SHUT_WR);
}

void TcpRelay::run() {
  const int client = accept(listener_, nullptr, nullptr);
  if (client < 0) return;
  setNoDelay(client);
  const int server = connectTcp(loopbackAddress(targetPort_));
  if (server < 0) {
    close(client);
    return;
  }
  Direction up, down;
  std::thread a([&] { pipe(client, server, up); });
  std::thread b([&] { pipe(server, client, down); });
  // Both directions use both sockets, so neither is closed until both have ended.
  a.join();
  b.join();
  close(client);
  close(server);
}
