// Median round trip of a 200-byte text frame: through the WebSocket client to a local echo
// server, and the same exchange over a plain TCP socket; prints both and their ratio.
//
// The WebSocket exchange runs the way the signalling channel uses the socket: each echo
// arrives on the main queue, whose handler sends the next frame.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket/web_socket.h"
#include "tests/support/web_socket_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Round trips made before timing starts, so that the cost of the first exchanges stays out of the
// samples.
constexpr int kWarmUp = 200;
constexpr int kRounds = 5000;
const std::string kFrame(200, 'x');

// Sorts its own copy and takes the element at half the size: for 5000 samples that is index 2500,
// the upper of the two middle values. The list must not be empty.
double medianMicros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Each echo triggers the next send, so one frame at most is in flight. The callbacks use round_,
// sentAt_ and samples_ without the lock; wait() reads the samples after finished_ has been set
// under the mutex, which makes them visible to its thread.
class PingPong : public platform::WebSocketDelegate {
 public:
  void webSocketDidOpen() override { next(); }
  void webSocketDidReceiveMessage(const std::string& text) override {
    if (text.size() != kFrame.size()) failed("unexpected frame");
    auto now = Clock::now();
    // The count goes up before the test: echoes 1 to 200 are dropped, and 201 to 5200 give the
    // 5000 samples.
    if (++round_ > kWarmUp) {
      samples_.push_back(std::chrono::duration<double, std::micro>(now - sentAt_).count());
    }
    if (round_ >= kWarmUp + kRounds) {
      finish();
      return;
    }
    next();
  }
  void webSocketDidFail(int code, const std::string& reason) override {
    failed(std::to_string(code) + " " + reason);
  }

  void setSocket(std::shared_ptr<platform::WebSocket> socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = std::move(socket);
  }
  // Blocks without a time limit until finish() or failed() has run. A failure ends the process
  // here, so a caller never gets a partial list.
  std::vector<double> wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_; });
    if (!error_.empty()) {
      std::fprintf(stderr, "WebSocket failed: %s\n", error_.c_str());
      std::exit(1);
    }
    return samples_;
  }

 private:
  // Copies the pointer under the lock and sends after releasing it, so the mutex is not held
  // during the call into the socket.
  void next() {
    std::shared_ptr<platform::WebSocket> socket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      socket = socket_;
    }
    // Taken after the lock is released, so that waiting for the mutex does not count as round-trip
    // time.
    sentAt_ = Clock::now();
    socket->send(kFrame);
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    done_.notify_all();
  }
  void failed(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    finished_ = true;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  std::shared_ptr<platform::WebSocket> socket_;
  std::vector<double> samples_;
  Clock::time_point sentAt_;
  int round_ = 0;
  bool finished_ = false;
  std::string error_;
};

std::vector<double> webSocketRoundTrips() {
  platform::test::WebSocketTestServer server;
  auto delegate = std::make_shared<PingPong>();
  platform::WebSocketOptions options;
  options.protocols = {"janus-protocol"};
  auto socket = platform::WebSocket::create(server.url(), options, delegate);
  // Must come before open(): the open callback goes straight to next(), which sends through this
  // pointer.
  delegate->setSocket(socket);
  socket->open();
  std::vector<double> samples = delegate->wait();
  // The delegate holds a reference of its own, so resetting the local pointer alone would not let
  // go of the socket. Both are dropped before the server is destroyed.
  delegate->setSocket(nullptr);
  socket.reset();
  return samples;
}

// TCP keeps no frame boundaries: 200 bytes may arrive as 120 and then 80, so it reads until the
// count is used up. End of stream counts as failure, like an error.
bool readFully(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<double> tcpRoundTrips() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so bind() picks a free one; getsockname() then writes it into the
  // address that connect() uses below.
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  int one = 1;
  // Serves a single connection and ends when the client closes its side, which makes readFully()
  // return false.
  std::thread echo([listener, one] {
    int fd = ::accept(listener, nullptr, nullptr);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string buffer(kFrame.size(), '\0');
    while (readFully(fd, buffer.data(), buffer.size()) &&
           writeFully(fd, buffer.data(), buffer.size())) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<double> samples;
  std::string reply(kFrame.size(), '\0');
  for (int round = 0; round < kWarmUp + kRounds; ++round) {
    auto start = Clock::now();
    if (!writeFully(fd, kFrame.data(), kFrame.size()) ||
        !readFully(fd, reply.data(), reply.size())) {
      std::perror("echo");
      std::exit(1);
    }
    auto end = Clock::now();
    if (round >= kWarmUp) {
      samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  ::close(fd);
  // Joined after the client's descriptor is closed; before that the echo thread would still be
  // blocked in its read and the join would never return.
  echo.join();
  ::close(listener);
  return samples;
}

}  // namespace

int main() {
  // The two measurements run one after the other, so neither loads the machine for the other.
  double tcp = medianMicros(tcpRoundTrips());
  double ws = medianMicros(webSocketRoundTrips());
  std::printf("200-byte text frame, median round trip over %d exchanges\n", kRounds);
  std::printf("  plain TCP:            %8.1f us\n", tcp);
  std::printf("  WebSocket client:     %8.1f us\n", ws);
  std::printf("  ratio WebSocket/TCP:  %8.2f (target <= 1.50)\n", ws / tcp);
  return 0;
}
