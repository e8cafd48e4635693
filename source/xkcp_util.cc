/*
 * Carries bytes between TCP connections and KCP conversations. TCP input is cut into chunks and
 * queued in KCP, whose output callback sends datagrams to the server, while complete KCP messages
 * go the other way into the TCP output. Each direction holds back when its receiver is slow: TCP
 * reading pauses, or messages stay inside KCP. The configuration and the task list are
 * process-wide and have no lock here, so their users must not run concurrently. The configuration
 * must be filled before a block is set up from it.
 */
#include "source/xkcp_util.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/log/log.h"

namespace {

xkcp_config& config() {
  static xkcp_config instance;
  return instance;
}

// The tunnel's own filter drops only levels above 7, so its detail levels 6 and 7 go out as
// information: mapped below the default threshold they would never be printed.
platform::log::Level mapLevel(int level) {
  using platform::log::Level;
  // Levels 0 to 2 fall through to Info as well, so the connection messages logged at 2 appear as
  // information.
  if (level == 3) return Level::Error;
  if (level == 4 || level == 5) return Level::Warning;
  return Level::Info;
}

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void xkcp_config_init(const char* remote_host, int32_t remote_port, int32_t local_port,
                      xkcp_error_callback error_cb) {
  // Starting from a fresh object puts the fields without a parameter back to their defaults on a
  // repeated call. A null host becomes an empty string, because a std::string cannot be built from
  // null.
  xkcp_config fresh;
  fresh.remote_addr = remote_host != nullptr ? remote_host : "";
  fresh.remote_port = remote_port;
  fresh.local_port = local_port;
  fresh.error_cb = error_cb;
  config() = std::move(fresh);
}

xkcp_config* xkcp_config_get() { return &config(); }

xkcp_task::~xkcp_task() {
  if (kcp != nullptr) {
    // The flush sends through xkcp_output, which reads the block's user pointer, so the UDP peer
    // must outlive its tasks.
    ikcp_flush(kcp);
    ikcp_release(kcp);
    kcp = nullptr;
  }
  if (bev != nullptr) {
    bufferevent_free(bev);
    bev = nullptr;
  }
}

void xkcp_apply_config(ikcpcb* kcp) {
  const xkcp_config& c = config();
  kcp->output = xkcp_output;
  ikcp_wndsize(kcp, c.sndwnd, c.rcvwnd);
  // With the default nc of 0, KCP's congestion window stays on and may keep fewer than sndwnd
  // segments in flight.
  ikcp_nodelay(kcp, c.nodelay, c.interval, c.resend, c.nc);
  EVG_LOG(7, "sndwnd:%d,rcvwnd:%d,nodelay:%d,interval:%d,resend:%d,nc:%d", c.sndwnd, c.rcvwnd,
          c.nodelay, c.interval, c.resend, c.nc);
}

int xkcp_output(const char* buf, int len, ikcpcb* kcp, void* user) {
  auto* peer = static_cast<xkcp_udp_peer*>(user);
  // Without a usable socket the datagram is dropped. KCP treats it like a lost packet and
  // retransmits it later.
  if (peer == nullptr || peer->sockfd <= 0) return 0;
  const ssize_t sent = sendto(peer->sockfd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&peer->serveraddr), peer->addr_len);
  if (sent > 0) {
    EVG_LOG(7, "udpto conv:%d fd:%d len:%d ret:%d", static_cast<int>(kcp->conv), peer->sockfd, len,
            static_cast<int>(sent));
  } else {
    // errno is copied first because the logging below may overwrite it.
    const int error = errno;
    EVG_LOG(3, "udpto conv:%d fd:%d error:%s", static_cast<int>(kcp->conv), peer->sockfd,
            std::strerror(error));
    // This runs in the middle of a KCP flush, so the callback must not free the task whose block
    // is being flushed.
    if (config().error_cb != nullptr) config().error_cb(0, error, 0, 0);
  }
  return static_cast<int>(sent);
}

// The list owns the tasks. Removing one leaves the addresses of the others unchanged, which the
// raw task pointers held by the TCP callbacks rely on.
std::list<std::unique_ptr<xkcp_task>>& xkcp_task_list() {
  static std::list<std::unique_ptr<xkcp_task>> tasks;
  return tasks;
}

void xkcp_add_task(std::unique_ptr<xkcp_task> task) { xkcp_task_list().push_back(std::move(task)); }

bool xkcp_free_task() {
  auto& tasks = xkcp_task_list();
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    xkcp_task* task = it->get();
    if (task->kcp == nullptr) continue;
    EVG_LOG(2, "ikcp  free tcp socket fd:%d, conv:%d",
            task->bev != nullptr ? static_cast<int>(bufferevent_getfd(task->bev)) : -1,
            static_cast<int>(task->kcp->conv));
    // Erasing destroys the task and invalidates the iterator, so the function returns at once.
    // Callers repeat it until it returns false to free more.
    tasks.erase(it);
    return true;
  }
  return false;
}

void xkcp_remove_task(xkcp_task* task) {
  auto& tasks = xkcp_task_list();
  tasks.remove_if([task](const std::unique_ptr<xkcp_task>& t) { return t.get() == task; });
}

xkcp_task* xkcp_find_task(uint32_t conv) {
  for (auto& task : xkcp_task_list()) {
    if (task->kcp != nullptr && task->kcp->conv == conv) return task.get();
  }
  return nullptr;
}

bool xkcp_queue_tcp_input(ikcpcb* kcp, evbuffer* input, uint32_t queue_limit,
                          const std::function<void(int len, int result)>& on_chunk) {
  // At KCP's default MTU of 1400 the mss is 1376, so 3000 waiting bytes become messages of 1376,
  // 1376 and 248.
  std::vector<char> chunk(kcp->mss);
  bool queued = false;
  while (evbuffer_get_length(input) > 0 && kcp->nsnd_que < queue_limit) {
    const int len = evbuffer_remove(input, chunk.data(), chunk.size());
    if (len <= 0) break;
    const int result = ikcp_send(kcp, chunk.data(), len);
    if (on_chunk) on_chunk(len, result);
    queued = result == 0 || queued;
  }
  return queued;
}

void xkcp_pause_reading_while_backlogged(bufferevent* bev, bool& paused) {
  const bool backlogged = evbuffer_get_length(bufferevent_get_input(bev)) > 0;
  // Acts only on a change. With reading off the read callback stops coming, so resuming depends on
  // another call after KCP has drained.
  if (backlogged == paused) return;
  if (backlogged) {
    bufferevent_disable(bev, EV_READ);
  } else {
    bufferevent_enable(bev, EV_READ);
  }
  paused = backlogged;
}

int xkcp_recv_message(ikcpcb* kcp, std::vector<char>& buffer, bool& grew) {
  for (;;) {
    const int n = ikcp_recv(kcp, buffer.data(), static_cast<int>(buffer.size()));
    // -3 means the buffer is too small, and the message stays queued. A 6000-byte message against
    // 4096 bytes fails once, the buffer grows to 6000, and the second pass returns it.
    if (n != -3) return n;
    const int need = ikcp_peeksize(kcp);
    if (need <= 0) return n;
    buffer.resize(static_cast<size_t>(need));
    grew = true;
  }
}

bool xkcp_tcp_output_full(bufferevent* bev) {
  return evbuffer_get_length(bufferevent_get_output(bev)) > XKCP_TCP_OUTPUT_LIMIT;
}

void xkcp_watch_tcp_output(bufferevent* bev) {
  // With the default low mark of 0, the write callback would come only once the output was empty.
  bufferevent_setwatermark(bev, EV_WRITE, XKCP_TCP_OUTPUT_LIMIT / 2, 0);
}

void xkcp_flush_now(ikcpcb* kcp) {
  if (kcp->updated == 0) return;
  // KCP stamps outgoing segments with this time. A value left from the last tick would distort its
  // round-trip measurement.
  kcp->current = xkcp_clock_ms();
  ikcp_flush(kcp);
}

namespace {

void forwardData(xkcp_task* task) {
  if (task->kcp == nullptr) return;
  // Fullness is checked before a message is taken, since it cannot be put back. The output may
  // therefore pass the limit by one message.
  while (task->bev == nullptr || !xkcp_tcp_output_full(task->bev)) {
    std::fill(task->obuf.begin(), task->obuf.end(), 0);
    bool grew = false;
    const int n = xkcp_recv_message(task->kcp, task->obuf, grew);
    if (grew) EVG_LOG(6, "obuf is small, need to extend it");
    if (n < 0) return;
    if (task->bev == nullptr) {
      EVG_LOG(6, "this task has finished");
      // Without a TCP side, messages are taken and dropped until KCP has none left.
      continue;
    }
    EVG_LOG(6, "tcpto conv [%d] client[%d] send [%d]", static_cast<int>(task->kcp->conv),
            static_cast<int>(bufferevent_getfd(task->bev)), n);
    bufferevent_write(task->bev, task->obuf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

void xkcp_forward_all_data() {
  for (auto& task : xkcp_task_list()) forwardData(task.get());
}

void xkcp_pump_tcp(xkcp_task* task) {
  if (task->kcp == nullptr || task->bev == nullptr) return;
  // The floor of 1 keeps data moving with a zero window and stops a negative one from turning into
  // a huge unsigned limit.
  const uint32_t limit = static_cast<uint32_t>(std::max(config().sndwnd, 1));
  const int fd = static_cast<int>(bufferevent_getfd(task->bev));
  const bool queued = xkcp_queue_tcp_input(
      task->kcp, bufferevent_get_input(task->bev), limit, [task, fd](int len, int result) {
        EVG_LOG(6, "tcpfrom conv:%d fd:%d len:%d ret:%d", static_cast<int>(task->kcp->conv), fd,
                len, result);
      });
  // A message leaves now rather than at the next update tick.
  if (queued) xkcp_flush_now(task->kcp);
  xkcp_pause_reading_while_backlogged(task->bev, task->reading_paused);
}

void tcp_client_read_cb(bufferevent*, void* ctx) {
  xkcp_pump_tcp(static_cast<xkcp_task*>(ctx));
  xkcp_forward_all_data();
}

void tcp_client_write_cb(bufferevent*, void* ctx) {
  auto* task = static_cast<xkcp_task*>(ctx);
  // Taking messages out is what reopens the receive window, so this precedes the flush.
  forwardData(task);
  // A receive window that had closed is announced open at once.
  if (task->kcp != nullptr) xkcp_flush_now(task->kcp);
}

void tcp_client_event_cb(bufferevent* bev, short what, void* ctx) {
  EVG_LOG(2, "kcp event cb what:%d", what);
  if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
  EVG_LOG(2, "xkcp tcp_client_event_cb what is [%d] socket [%d]", what,
          static_cast<int>(bufferevent_getfd(bev)));
  // Fetched first, because removing the task frees bev.
  event_base* base = bufferevent_get_base(bev);
  xkcp_remove_task(static_cast<xkcp_task*>(ctx));
  event_base_loopbreak(base);
}

uint32_t xkcp_clock_ms() {
  // The tunnel's timers run on real time, so its KCP clock does too: neither a change of the
  // wall clock nor a test's manual clock may stop retransmissions.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // The value wraps after about 49.7 days. KCP compares times by signed difference, so the wrap
  // does no harm.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void xkcp_release_deferred(event_base* base) {
  if (base != nullptr) event_base_loop(base, EVLOOP_NONBLOCK);
}

void xkcp_tcp_nodelay(int fd) {
  const int on = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

void evg_log(const char* file, int line, int level, const char* fmt, ...) {
  if (level > 7) return;
  const platform::log::Level mapped = mapLevel(level);
  if (mapped < platform::log::threshold()) return;
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return;
  tm local{};
  if (localtime_r(&now.tv_sec, &local) == nullptr) return;

  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  // Measuring consumes an argument list, hence the copy. A 7-character message needs 8 bytes with
  // its terminator, and the resize below drops that extra byte.
  const int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string message(size > 0 ? static_cast<size_t>(size) + 1 : 1, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size(), fmt, args);
  va_end(args);
  message.resize(size > 0 ? static_cast<size_t>(size) : 0);

  std::string text = platform::log::format(
      "[evg][%d](%2u:%2u:%2u:%3u)[%u](%s:%d) ", level, static_cast<unsigned>(local.tm_hour),
      static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
      static_cast<unsigned>(now.tv_usec / 1000), static_cast<unsigned>(getpid()), baseName(file),
      line);
  text += message;

  // Keeps a SIGCHLD handler from interrupting this thread inside the write. Restoring the previous
  // mask leaves the signal blocked for a caller that had blocked it already.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  platform::log::write(mapped, text);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
