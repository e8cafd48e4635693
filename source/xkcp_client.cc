/*
 * Runs one tunnel at a time on the calling thread: xkcp_client_run opens the UDP socket and the
 * local listener, then blocks in a libevent loop until a callback breaks it. In the loop,
 * udp_recv_cb feeds the server's datagrams to KCP and forwards the result to TCP, while timer_cb
 * moves TCP input into KCP and drives its clock. Other threads reach the loop only through the
 * events in RunState, which are published after set-up and withdrawn before they are freed, both
 * under its mutex.
 */
#include "source/xkcp_client.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "source/tcp_proxy.h"

namespace {

// The published loop and its stop event, and whether a start is under way. A stop reaches
// the loop through the stop event, which stays active until the loop has run it, so a stop
// issued while the tunnel is still starting is not lost.
struct RunState {
  std::mutex mutex;
  event_base* loop = nullptr;
  event* stopEvent = nullptr;
  event* idleStopEvent = nullptr;
  // Stays true for the whole run, not just its start-up, and so is what refuses a second start.
  bool starting = false;
  // Remembers a stop that came before stopEvent was published; xkcp_client_run acts on it when it
  // publishes the event.
  bool stopPending = false;
  uint64_t runId = 0;  // of the run under way, 0 when none
  uint64_t lastRunId = 0;
};

RunState& runState() {
  static RunState* state = new RunState();  // never destroyed: stop may come during exit
  return *state;
}

void enableLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

// Writes to a TCP socket whose peer has gone must fail with EPIPE instead of ending the
// process: SIGPIPE is blocked on the tunnel's thread while it runs, and one raised meanwhile
// is taken off before the thread's mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    // If the caller already had SIGPIPE blocked, a pending one may be its own and is left alone.
    if (!sigismember(&previous_, SIGPIPE)) {
      sigset_t pending;
      sigemptyset(&pending);
      timespec zero{};
      // Pending signals are taken before the mask is restored, as unblocking would deliver them.
      // The zero timeout keeps the call from waiting, and a failure ends the loop, for instance
      // when the signal has gone elsewhere in between.
      while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        if (sigtimedwait(&pipe_, nullptr, &zero) < 0) break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

void stop_cb(evutil_socket_t, short, void* arg) {
  event_base_loopbreak(static_cast<event_base*>(arg));
}

// A connection that has been accepted ends the tunnel by itself when it closes.
void idle_stop_cb(evutil_socket_t, short, void* arg) {
  // The test runs on the loop's thread, which is also the one that adds tasks, so it cannot race
  // with an accept.
  if (xkcp_task_list().empty()) event_base_loopbreak(static_cast<event_base*>(arg));
}

void log_unknown_conversations_dropped(xkcp_udp_peer* peer, uint32_t now) {
  if (const size_t dropped = peer->unknown_conv_log.takeSuppressed(now)) {
    EVG_LOG(3, "udp_recv_cb -- %zu more datagrams of unknown conversations dropped", dropped);
  }
}

void timer_cb(evutil_socket_t, short, void* arg) {
  const uint32_t now = xkcp_clock_ms();
  log_unknown_conversations_dropped(static_cast<xkcp_udp_peer*>(arg), now);
  for (auto& task : xkcp_task_list()) {
    if (task->kcp == nullptr) continue;
    // Input is moved into KCP before the update, so it can leave in this tick.
    xkcp_pump_tcp(task.get());
    ikcp_update(task->kcp, now);
  }
}

// Takes one datagram per call; the persistent event fires again while more are waiting.
void udp_recv_cb(evutil_socket_t fd, short, void* arg) {
  auto* peer = static_cast<xkcp_udp_peer*>(arg);
  char buf[1500];
  // A datagram shorter than the 4-byte conversation number still gives a defined value: after 2
  // bytes received, the other 2 are zero.
  std::memset(buf, 0, sizeof(buf));
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  const ssize_t len =
      recvfrom(fd, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (len < 1) return;
  // Only the KCP server may feed the conversations.
  if (fromLen < sizeof(from) || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != peer->serveraddr.sin_addr.s_addr ||
      from.sin_port != peer->serveraddr.sin_port) {
    return;
  }
  const uint32_t conv = ikcp_getconv(buf);
  xkcp_task* task = xkcp_find_task(conv);
  if (task == nullptr) {
    // A flood of them must not flood the log.
    const uint32_t now = xkcp_clock_ms();
    // Has to precede admit, which would otherwise count this datagram into the old interval's
    // suppressed ones.
    log_unknown_conversations_dropped(peer, now);
    if (!peer->unknown_conv_log.admit(now)) return;
  }
  EVG_LOG(7, "[%d] udpfrom sock:%d len:%d conv [%d] valid is [%d]", 0, static_cast<int>(fd),
          static_cast<int>(len), static_cast<int>(conv), task != nullptr ? 1 : 0);
  if (task == nullptr) {
    EVG_LOG(3, "udp_recv_cb -- cant get kcp from peer data!!!!!!");
    return;
  }
  const int ret = ikcp_input(task->kcp, buf, len);
  if (ret < 0) EVG_LOG(6, "conv [%d] ikcp_input failed [%d]", static_cast<int>(conv), ret);
  xkcp_forward_all_data();
}

// Calls ready once on each path, through fail or just before the loop. Every early return first
// releases what has been acquired so far.
int32_t xkcp_client_run(const xkcp_ready_callback& ready) {
  const xkcp_config& config = *xkcp_config_get();
  auto fail = [&](int32_t result) {
    if (ready) ready(result);
    return result;
  };

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EVG_LOG(2, "kcp event start");
  if (fd < 0) {
    EVG_LOG(3, "ERROR, open udp socket");
    return fail(XKCP_ERR_SOCKET);
  }
  if (evutil_make_socket_nonblocking(fd) < 0) {
    EVG_LOG(3, "ERROR, fcntl error: %s", std::strerror(errno));
    close(fd);
    return fail(XKCP_ERR_NONBLOCK);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(config.remote_addr.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    EVG_LOG(3, "ERROR, no such host as %s", config.remote_addr.c_str());
    close(fd);
    return fail(XKCP_ERR_HOST);
  }
  // Copied out because freeaddrinfo releases the memory it lies in.
  const in_addr serverAddress = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);

  enableLibeventThreads();
  event_base* base = event_base_new();
  if (base == nullptr) {
    EVG_LOG(3, "kcp event new fail");
    close(fd);
    return fail(XKCP_ERR_LOOP);
  }

  // The listener, the timer, the read event and the tasks keep pointers to this local, so all of
  // them are freed before the function returns.
  xkcp_udp_peer peer;
  peer.base = base;
  peer.sockfd = fd;
  peer.serveraddr.sin_family = AF_INET;
  peer.serveraddr.sin_port = htons(static_cast<uint16_t>(config.remote_port));
  peer.serveraddr.sin_addr = serverAddress;
  peer.addr_len = sizeof(peer.serveraddr);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(config.local_port));
  inet_pton(AF_INET, config.local_addr.c_str(), &local.sin_addr);
  evconnlistener* listener =
      evconnlistener_new_bind(base, tcp_proxy_accept_cb, &peer,
                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE, -1,
                              reinterpret_cast<sockaddr*>(&local), sizeof(local));
  if (listener == nullptr) {
    // Logged before the descriptor is closed, since close may change errno.
    EVG_LOG(3, "kcp Couldn't create listener: [%s]", std::strerror(errno));
    close(fd);
    event_base_free(base);
    return fail(XKCP_ERR_LISTENER);
  }

  event* timer = event_new(base, -1, EV_PERSIST, timer_cb, &peer);
  // Splits milliseconds into seconds and microseconds: 20 gives 0 and 20000, 1500 gives 1 and
  // 500000.
  const timeval interval{config.interval / 1000, (config.interval % 1000) * 1000};
  event_add(timer, &interval);
  event* readEvent = event_new(base, fd, EV_READ | EV_PERSIST, udp_recv_cb, &peer);
  event_add(readEvent, nullptr);
  event* stopEvent = event_new(base, -1, 0, stop_cb, base);
  event* idleStopEvent = event_new(base, -1, 0, idle_stop_cb, base);
  {
    RunState& state = runState();
    std::lock_guard lock(state.mutex);
    state.loop = base;
    state.stopEvent = stopEvent;
    state.idleStopEvent = idleStopEvent;
    // Publishing and this test share one lock, so a stop either finds the event or has already set
    // the flag; none falls in between.
    if (state.stopPending) event_active(stopEvent, EV_TIMEOUT, 0);
  }

  // The listener is already bound, so a client that connects from here on waits in the kernel's
  // queue until the loop accepts it.
  if (ready) ready(0);
  EVG_LOG(2, "kcp event main loop");
  event_base_dispatch(base);

  // Closing the listener first keeps a new connection from adding a task while the tasks are being
  // freed.
  evconnlistener_free(listener);
  event_free(timer);
  event_free(readEvent);
  while (xkcp_free_task()) {
  }
  xkcp_task_list().clear();
  xkcp_release_deferred(base);
  close(fd);
  {
    RunState& state = runState();
    std::lock_guard lock(state.mutex);
    state.loop = nullptr;
    state.stopEvent = nullptr;
    state.idleStopEvent = nullptr;
    // Freed under the lock because xkcp_client_stop activates the event while holding it, and so
    // never touches a freed one.
    event_free(stopEvent);
    event_free(idleStopEvent);
  }
  event_base_free(base);
  EVG_LOG(2, "kcp event release");
  return 0;
}

}  // namespace

int32_t xkcp_client_start(const char* remote_host, int32_t remote_port, int32_t local_port,
                          xkcp_error_callback error_cb) {
  return xkcp_client_start(remote_host, remote_port, local_port, error_cb, nullptr);
}

int32_t xkcp_client_start(const char* remote_host, int32_t remote_port, int32_t local_port,
                          xkcp_error_callback error_cb, xkcp_ready_callback ready) {
  RunState& state = runState();
  {
    std::lock_guard lock(state.mutex);
    if (state.starting) {
      EVG_LOG(3, "kcp tunnel already running");
      if (ready) ready(XKCP_ERR_RUNNING);
      return XKCP_ERR_RUNNING;
    }
    state.starting = true;
    state.stopPending = false;
    // Incremented before use, so the first run is 1 and 0 can stand for none.
    state.runId = ++state.lastRunId;
  }
  xkcp_config_init(remote_host, remote_port, local_port, error_cb);
  int32_t result = 0;
  {
    SigpipeBlock guard;
    result = xkcp_client_run(ready);
  }
  // Reached only after the run has released everything, so a new start cannot overlap the old
  // one's teardown. A stop that arrived during the teardown is forgotten here.
  std::lock_guard lock(state.mutex);
  state.starting = false;
  state.stopPending = false;
  state.runId = 0;
  return result;
}

void xkcp_client_stop() {
  RunState& state = runState();
  std::lock_guard lock(state.mutex);
  if (state.stopEvent != nullptr) {
    event_active(state.stopEvent, EV_TIMEOUT, 0);
  } else if (state.starting) {
    state.stopPending = true;
  }
}

uint64_t xkcp_client_run_id() {
  RunState& state = runState();
  std::lock_guard lock(state.mutex);
  return state.runId;
}

// The id is compared under the lock that guards it, so a late call for run 3 does not touch run 4.
// Unlike xkcp_client_stop, a call before the events are published is not remembered.
void xkcp_client_stop_unconnected(uint64_t run_id) {
  RunState& state = runState();
  std::lock_guard lock(state.mutex);
  if (run_id != 0 && state.runId == run_id && state.idleStopEvent != nullptr) {
    event_active(state.idleStopEvent, EV_TIMEOUT, 0);
  }
}
