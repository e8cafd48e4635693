/*
 * Joins each accepted TCP connection to a new KCP control block in one xkcp_task and makes that
 * the current task. It runs on the listener's loop and numbers conversations from a process-wide
 * counter.
 */
#include "source/tcp_proxy.h"

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <atomic>
#include <memory>

#include "source/xkcp_util.h"

namespace {

std::atomic<uint32_t>& convCounter() {
  static std::atomic<uint32_t> counter{1};
  return counter;
}

}  // namespace

uint32_t tcp_proxy_next_conv() { return convCounter().load(); }

void tcp_proxy_accept_cb(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void* ctx) {
  auto* peer = static_cast<xkcp_udp_peer*>(ctx);
  const uint32_t conv = convCounter().load();
  EVG_LOG(2, "ikcp accept tcp socket fd:%d, conv:%d", static_cast<int>(fd), static_cast<int>(conv));

  xkcp_tcp_nodelay(fd);
  event_base* base = evconnlistener_get_base(listener);
  bufferevent* bev =
      bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS);
  if (bev == nullptr) {
    EVG_LOG(3, "kcp accept: no buffered event for fd:%d", static_cast<int>(fd));
    // No bufferevent owns the descriptor yet; from here on, bufferevent_free closes it.
    evutil_closesocket(fd);
    return;
  }
  ikcpcb* kcp = ikcp_create(conv, peer);
  if (kcp == nullptr) {
    EVG_LOG(3, "kcp accept: no control block for conv:%d", static_cast<int>(conv));
    bufferevent_free(bev);
    return;
  }
  xkcp_apply_config(kcp);
  // Advanced only once both objects exist, so a failed accept leaves its number, say 7, to the
  // next connection.
  convCounter().fetch_add(1);

  auto task = std::make_unique<xkcp_task>();
  task->kcp = kcp;
  task->bev = bev;
  // Points into the run's peer, which must outlive the task.
  task->svr_addr = &peer->serveraddr;
  xkcp_task* raw = task.get();
  // At most one tunnelled connection: a new one replaces the previous.
  xkcp_free_task();
  xkcp_add_task(std::move(task));
  bufferevent_setcb(bev, tcp_client_read_cb, tcp_client_write_cb, tcp_client_event_cb, raw);
  xkcp_watch_tcp_output(bev);
  // Enabled last, when the task is listed and the callbacks have their context.
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}
