/*
 * Carries KCP conversations arriving on one UDP socket to TCP connections, all on a single
 * libevent loop with its own thread. A datagram passes from udpRead through onDatagram to the
 * session of its source address, port and conversation number, and forward writes the messages KCP
 * has completed to TCP. The other way, pump queues TCP input into KCP, whose segments leave
 * through output. While the loop runs, the session map belongs to its thread; other threads read
 * just the atomic counts and the port, which is fixed before the thread starts.
 */
#include "source/kcp_proxy_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/dispatch/progress.h"
#include "platform/log/log.h"
#include "source/ikcp.h"
#include "source/log_rate_limiter.h"
#include "source/xkcp_util.h"

namespace platform {
namespace {

constexpr int kWindow = 2048;
// The client keeps its 20 ms tick; the server ticks twice as often, which keeps its
// retransmissions of lost replies close to their due time.
constexpr int kIntervalMs = 10;
// The read event is persistent and level-triggered, so datagrams left after this many wake the
// loop again; in between, the timer and the TCP callbacks get their turn even in a flood.
constexpr int kMaxDatagramsPerWakeup = 64;
// Datagrams of conversations that are not open are logged at this rate at most.
constexpr size_t kDroppedLogLines = 10;
constexpr uint32_t kDroppedLogIntervalMs = 10000;

using SessionKey = std::tuple<uint32_t, uint16_t, uint32_t>;  // address, port, conversation

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

struct KcpProxyServer::Impl {
  // KCP and the bufferevent both hold a raw pointer to the session, so it must keep its address.
  // That is why the map stores it through a unique_ptr.
  struct Session {
    Impl* owner = nullptr;
    sockaddr_in peer{};
    IkcpPtr kcp;
    bufferevent* bev = nullptr;
    std::vector<char> obuf = std::vector<char>(4096);
    // Clock time of the last datagram KCP accepted; traffic from the target does not refresh it.
    uint32_t lastReceived = 0;
    // Once set, forward discards messages instead of writing them, pump stops queueing, and tick
    // erases the session when its sent data is acknowledged.
    bool tcpClosed = false;
    bool readingPaused = false;

    ~Session() {
      // The flush calls output, which sends through the owner's socket, so a session has to be
      // destroyed before that descriptor is closed.
      if (kcp) ikcp_flush(kcp.get());
      kcp.reset();
      if (bev != nullptr) bufferevent_free(bev);
    }
  };

  Options options;
  sockaddr_in target{};
  int fd = -1;
  uint16_t port = 0;
  event_base* base = nullptr;
  event* readEvent = nullptr;
  event* timer = nullptr;
  event* stopEvent = nullptr;
  std::thread thread;
  std::map<SessionKey, std::unique_ptr<Session>> sessions;
  LogRateLimiter droppedLog{kDroppedLogLines, kDroppedLogIntervalMs};
  // Mirrors sessions.size() for callers on other threads, which must not touch the map itself.
  std::atomic<size_t> open{0};
  std::atomic<size_t> accepted{0};

  // Sessions go first because their destructors use both fd and base; events are freed before the
  // base they belong to. The tests matter when start gives up early and leaves some of these
  // unset.
  ~Impl() {
    sessions.clear();
    if (readEvent != nullptr) event_free(readEvent);
    if (timer != nullptr) event_free(timer);
    if (stopEvent != nullptr) event_free(stopEvent);
    if (base != nullptr) event_base_free(base);
    if (fd >= 0) close(fd);
  }

  // Called by KCP with the session that newSession passed to ikcp_create. A data segment the
  // nonblocking socket does not take counts as lost, and KCP sends it again when no
  // acknowledgement comes.
  static int output(const char* buf, int len, ikcpcb*, void* user) {
    auto* session = static_cast<Session*>(user);
    return static_cast<int>(sendto(session->owner->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&session->peer),
                                   sizeof(session->peer)));
  }

  // KCP to TCP. While the target's output is full, messages stay in KCP and its receive
  // window closes; the output's write callback resumes.
  void forward(Session* session) {
    for (;;) {
      // Checked before a message is taken, because one removed from KCP could not be put back.
      if (!session->tcpClosed && xkcp_tcp_output_full(session->bev)) return;
      bool grew = false;
      const int n = xkcp_recv_message(session->kcp.get(), session->obuf, grew);
      if (n < 0) return;
      if (!session->tcpClosed) bufferevent_write(session->bev, session->obuf.data(), n);
    }
  }

  // Runs on new TCP input and again from each tick: a bufferevent whose reading is paused makes no
  // read callback, so the tick is what lets reading resume.
  void pump(Session* session) {
    if (session->tcpClosed) return;
    // Replies leave at once rather than at the next tick.
    if (xkcp_queue_tcp_input(session->kcp.get(), bufferevent_get_input(session->bev), kWindow,
                             nullptr)) {
      xkcp_flush_now(session->kcp.get());
    }
    xkcp_pause_reading_while_backlogged(session->bev, session->readingPaused);
  }

  static void tcpRead(bufferevent*, void* ctx) {
    auto* session = static_cast<Session*>(ctx);
    session->owner->pump(session);
  }

  static void tcpWritable(bufferevent*, void* ctx) {
    auto* session = static_cast<Session*>(ctx);
    session->owner->forward(session);
    // A receive window that had closed is announced open at once.
    xkcp_flush_now(session->kcp.get());
  }

  static void tcpEvent(bufferevent*, short what, void* ctx) {
    // A completed connect also arrives here, with neither flag, and needs no action. A failed
    // connect comes as an error and ends the conversation like a later disconnect.
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
    // The bytes still in KCP are delivered before the conversation is dropped (timer).
    static_cast<Session*>(ctx)->tcpClosed = true;
  }

  void logDroppedSummary(uint32_t now) {
    if (const size_t dropped = droppedLog.takeSuppressed(now)) {
      log::logf(log::Level::Info,
                "[kcp-server] %zu more datagrams of conversations that are not open dropped",
                dropped);
    }
  }

  void drop(uint32_t conv, const sockaddr_in& from, const char* reason) {
    const uint32_t now = xkcp_clock_ms();
    // The summary must come before admit, which keeps an ended interval going while suppressed
    // drops are unreported. With 25 drops in one interval, 10 are logged and 15 counted; the first
    // drop or tick after its end reports the 15, and a new drop then gets a line of its own.
    logDroppedSummary(now);
    if (!droppedLog.admit(now)) return;
    log::logf(log::Level::Info, "[kcp-server] conv %u from %s dropped: %s", conv,
              addressText(from).c_str(), reason);
  }

  // Keys sort by address first, so the sessions of one address are neighbours, between its lowest
  // and highest possible port and conversation. Sessions A:5000/1, A:5001/1 and B:5000/1 give 2
  // for A.
  size_t sessionsFrom(uint32_t address) const {
    const auto first = sessions.lower_bound(SessionKey{address, 0, 0});
    const auto last = sessions.upper_bound(SessionKey{address, UINT16_MAX, UINT32_MAX});
    return static_cast<size_t>(std::distance(first, last));
  }

  // Returns the reason for a refusal, or null when there is room. It is asked before the
  // insertion, hence >=: with a maximum of 256, a size of 255 still admits one more and 256 does
  // not.
  const char* limitReached(uint32_t address) const {
    if (sessions.size() >= options.limits.maxSessions) return "session limit reached";
    if (sessionsFrom(address) >= options.limits.maxSessionsPerAddress) {
      return "session limit of its address reached";
    }
    return nullptr;
  }

  // Builds the KCP side alone; bev stays null until connectTarget, so a session dropped before
  // that has used no descriptor.
  std::unique_ptr<Session> newSession(const sockaddr_in& from, uint32_t conv) {
    auto session = std::make_unique<Session>();
    session->owner = this;
    session->peer = from;
    session->kcp.reset(ikcp_create(conv, session.get()));
    if (!session->kcp) return nullptr;
    session->kcp->output = output;
    ikcp_wndsize(session->kcp.get(), kWindow, kWindow);
    // The 8 makes KCP resend a segment early once that many later acknowledgements have skipped
    // it. The final 0 leaves congestion control on, so less than kWindow may be in flight.
    ikcp_nodelay(session->kcp.get(), 1, kIntervalMs, 8, 0);
    return session;
  }

  // True means the connect has begun, not that it succeeded; bytes written meanwhile wait in the
  // bufferevent's output. Deferred callbacks run from the loop, so none can reach the session
  // before openSession has stored it.
  bool connectTarget(Session& session) {
    session.bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
    if (session.bev == nullptr) return false;
    bufferevent_setcb(session.bev, tcpRead, tcpWritable, tcpEvent, &session);
    xkcp_watch_tcp_output(session.bev);
    if (bufferevent_socket_connect(session.bev, reinterpret_cast<const sockaddr*>(&target),
                                   sizeof(target)) != 0) {
      log::logf(log::Level::Error, "[kcp-server] conv %u: cannot connect to the target",
                session.kcp->conv);
      return false;
    }
    // The bufferevent was made without a descriptor and gets one in the connect call, so the
    // option can be set only now.
    xkcp_tcp_nodelay(bufferevent_getfd(session.bev));
    bufferevent_enable(session.bev, EV_READ | EV_WRITE);
    return true;
  }

  // A conversation opens for a data segment inside the receive window that KCP takes, within
  // the limits; its TCP connection is made only then, so that no datagram KCP refuses costs
  // a descriptor.
  void openSession(const SessionKey& key, const sockaddr_in& from, const char* data, ssize_t len) {
    const uint32_t conv = std::get<2>(key);
    // A stray acknowledgement of an old conversation opens nothing.
    if (static_cast<unsigned char>(data[4]) != IKCP_CMD_PUSH) {
      return drop(conv, from, "not a data segment");
    }
    if (const char* limit = limitReached(from.sin_addr.s_addr)) return drop(conv, from, limit);
    auto session = newSession(from, conv);
    if (!session) return;
    // KCP accepts a data segment beyond its window without an error but does not queue an
    // acknowledgement for it, so ackcount tells the two apart. A new control block expects number
    // 0 with a window of 2048: a first segment numbered 2047 passes, 2048 does not.
    if (ikcp_input(session->kcp.get(), data, len) < 0 || session->kcp->ackcount == 0) {
      return drop(conv, from, "not taken by KCP");
    }
    if (!connectTarget(*session)) return;
    // Taken before the move empties the unique_ptr; the session object itself stays where it is.
    Session* raw = session.get();
    sessions.emplace(key, std::move(session));
    open = sessions.size();
    accepted++;
    log::logf(log::Level::Info, "[kcp-server] conv %u from %s opened", conv,
              addressText(from).c_str());
    received(raw);
  }

  void received(Session* session) {
    session->lastReceived = xkcp_clock_ms();
    // Forwarding comes before the flush so that the window announced with the acknowledgements
    // includes the space just freed.
    forward(session);
    // Acknowledgements go out at once, which keeps the client's round-trip estimate and so
    // its retransmission timeout close to the path's.
    xkcp_flush_now(session->kcp.get());
  }

  // The length check protects the header reads that follow. A client whose port changes gets a
  // different key and so counts as a new conversation, and input KCP rejects does not postpone the
  // idle timeout.
  void onDatagram(const char* data, ssize_t len, const sockaddr_in& from) {
    if (len < static_cast<ssize_t>(IKCP_OVERHEAD)) return;
    const uint32_t conv = ikcp_getconv(data);
    const SessionKey key{from.sin_addr.s_addr, from.sin_port, conv};
    auto it = sessions.find(key);
    if (it == sessions.end()) return openSession(key, from, data, len);
    Session* session = it->second.get();
    if (ikcp_input(session->kcp.get(), data, len) < 0) return;
    received(session);
  }

  static void udpRead(evutil_socket_t sock, short, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    char buf[1500];
    for (int i = 0; i < kMaxDatagramsPerWakeup; ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t len =
          recvfrom(sock, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Normally the socket is just empty. A datagram of zero length is not an error and is
      // discarded by onDatagram's length check.
      if (len < 0) return;
      if (fromLen != sizeof(from) || from.sin_family != AF_INET) continue;
      self->onDatagram(buf, len, from);
    }
  }

  static void tick(evutil_socket_t, short, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const uint32_t now = xkcp_clock_ms();
    self->logDroppedSummary(now);
    std::vector<SessionKey> finished;
    for (auto& [key, session] : self->sessions) {
      // Pumping before ikcp_update lets bytes queued now leave in the same tick.
      self->pump(session.get());
      ikcp_update(session->kcp.get(), now);
      ikcpcb* kcp = session->kcp.get();
      // nsnd_que holds segments not yet sent and nsnd_buf those awaiting acknowledgement, so both
      // at zero means the client has everything.
      const bool drained = kcp->nsnd_que == 0 && kcp->nsnd_buf == 0;
      // The difference stays right when the 32-bit clock wraps: last received at 4294967000 and
      // now 60000 gives 60296, which is over a timeout of 60000.
      const bool idle = static_cast<int32_t>(now - session->lastReceived) >
                        static_cast<int32_t>(self->options.limits.idleTimeoutMs);
      // The state value is KCP's mark for a link given up after too many retransmissions. It and
      // the idle test also end a session whose client vanished and will never drain it.
      if ((session->tcpClosed && drained) || kcp->state == 0xffffffff || idle) {
        finished.push_back(key);
      }
    }
    // Erasing is left until after the loop above, since removing the current entry there would
    // invalidate its iterator.
    for (const auto& key : finished) {
      log::logf(log::Level::Info, "[kcp-server] conv %u closed", std::get<2>(key));
      self->sessions.erase(key);
    }
    self->open = self->sessions.size();
  }

  static void stop(evutil_socket_t, short, void* arg) {
    event_base_loopbreak(static_cast<event_base*>(arg));
  }

  // The break flag is read after each round because the next event_base_loop call clears it.
  void run() {
    // Writes to a target that has gone must fail, not raise SIGPIPE; this thread is ours.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // As event_base_dispatch, but with a progress report after each round of callbacks.
    while (event_base_loop(base, EVLOOP_ONCE) == 0 && !event_base_got_break(base))
      platform::notifyProgress();
    // Both events go before the sessions, so that no datagram can open a session and no tick can
    // visit one during the teardown.
    event_del(readEvent);
    event_del(timer);
    sessions.clear();
    xkcp_release_deferred(base);
    open = 0;
  }
};

std::unique_ptr<KcpProxyServer> KcpProxyServer::start(Options options) {
  static std::once_flag once;
  // Must precede event_base_new: a base made earlier has no locks, and the destructor activates
  // stopEvent from another thread.
  std::call_once(once, [] { evthread_use_pthreads(); });

  auto impl = std::make_unique<Impl>();
  impl->options = options;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(options.targetHost.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    log::logf(log::Level::Error, "[kcp-server] unknown target host %s", options.targetHost.c_str());
    return nullptr;
  }
  // The AF_INET hint makes the cast valid. The name is resolved once, and every later connection
  // uses this first address.
  impl->target = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  impl->target.sin_port = htons(options.targetPort);
  freeaddrinfo(found);

  impl->fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (impl->fd < 0) return nullptr;
  evutil_make_socket_nonblocking(impl->fd);
  evutil_make_socket_closeonexec(impl->fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.udpPort);
  if (inet_pton(AF_INET, options.udpAddress.c_str(), &local.sin_addr) != 1 ||
      bind(impl->fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    log::logf(log::Level::Error, "[kcp-server] cannot bind UDP %s:%u: %s",
              options.udpAddress.c_str(), options.udpPort, std::strerror(errno));
    return nullptr;
  }
  socklen_t localLen = sizeof(local);
  // With udpPort 0 the kernel picks the port at bind, so the real one is read back.
  getsockname(impl->fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  impl->port = ntohs(local.sin_port);

  impl->base = event_base_new();
  if (impl->base == nullptr) return nullptr;
  impl->readEvent =
      event_new(impl->base, impl->fd, EV_READ | EV_PERSIST, Impl::udpRead, impl.get());
  impl->timer = event_new(impl->base, -1, EV_PERSIST, Impl::tick, impl.get());
  // Never added to the loop: it has no descriptor or timeout and fires only through event_active.
  impl->stopEvent = event_new(impl->base, -1, 0, Impl::stop, impl->base);
  const timeval interval{0, kIntervalMs * 1000};
  event_add(impl->readEvent, nullptr);
  event_add(impl->timer, &interval);

  Impl* raw = impl.get();
  // Started last, because the loop thread uses all that was set up above without a lock. The raw
  // pointer stays valid when the unique_ptr moves into the server object.
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<KcpProxyServer>(new KcpProxyServer(std::move(impl)));
}

KcpProxyServer::KcpProxyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The join must finish before impl_ is destroyed, since run works on it. A stop activated before
// the loop has begun stays pending until it runs. The loop's own thread must not destroy the
// server, as it would join itself.
KcpProxyServer::~KcpProxyServer() {
  event_active(impl_->stopEvent, EV_TIMEOUT, 0);
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t KcpProxyServer::udpPort() const { return impl_->port; }
size_t KcpProxyServer::conversationCount() const { return impl_->open; }
size_t KcpProxyServer::acceptedCount() const { return impl_->accepted; }

}  // namespace platform
