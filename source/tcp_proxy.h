#pragma once

// Accepting the tunnel's TCP connections on the local listener.

#include <event2/util.h>
#include <sys/socket.h>

#include <cstdint>

struct evconnlistener;

// Wraps an accepted connection in a task with a new KCP conversation; the new connection
// replaces the previous one. `ctx` is the run's xkcp_udp_peer.
void tcp_proxy_accept_cb(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int socklen,
                         void* ctx);

// The id the next accepted connection gets (1 at process start, never reset).
uint32_t tcp_proxy_next_conv();
