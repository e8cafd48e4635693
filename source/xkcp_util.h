#pragma once

// Shared pieces of the TCP-over-KCP tunnel: its configuration, the UDP peer, the tunnelled
// connections (tasks), the KCP output and the tunnel's logger.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "source/ikcp.h"
#include "source/log_rate_limiter.h"

struct event_base;
struct bufferevent;
struct evbuffer;

// KCP to TCP stops taking messages out of KCP while this many bytes wait in a connection's TCP
// output, so that the KCP receive window closes against a reader that does not keep up; it
// resumes once the output has drained to half of it.
constexpr size_t XKCP_TCP_OUTPUT_LIMIT = 256 * 1024;

// Called when a UDP send fails, with (0, errno, 0, 0).
using xkcp_error_callback = void (*)(int, int, int, int);

struct xkcp_config {
  std::string local_addr = "127.0.0.1";
  std::string remote_addr;
  int32_t local_port = 0;
  int32_t remote_port = 0;
  int32_t sndwnd = 2048;
  int32_t rcvwnd = 2048;
  int32_t nodelay = 1;
  int32_t interval = 20;
  int32_t resend = 8;
  int32_t nc = 0;
  xkcp_error_callback error_cb = nullptr;
};

// Fills the process-wide configuration with the fixed values and the given endpoints.
void xkcp_config_init(const char* remote_host, int32_t remote_port, int32_t local_port,
                      xkcp_error_callback error_cb);
xkcp_config* xkcp_config_get();

// The UDP side of one run; the `user` of every KCP block.
struct xkcp_udp_peer {
  event_base* base = nullptr;
  int sockfd = -1;
  sockaddr_in serveraddr{};
  socklen_t addr_len = 0;
  // Datagrams of conversations the tunnel does not know are logged at this rate at most.
  platform::LogRateLimiter unknown_conv_log{10, 10000};
};

// One tunnelled TCP connection. Destroying it flushes and releases the KCP block and frees
// the buffered event, which closes the TCP socket.
struct xkcp_task {
  ikcpcb* kcp = nullptr;
  bufferevent* bev = nullptr;
  const sockaddr_in* svr_addr = nullptr;
  // KCP to TCP; grows when a message is larger.
  std::vector<char> obuf = std::vector<char>(4096);
  bool reading_paused = false;

  xkcp_task() = default;
  xkcp_task(const xkcp_task&) = delete;
  xkcp_task& operator=(const xkcp_task&) = delete;
  ~xkcp_task();
};

// Configures a new block: output, windows and no-delay settings of the configuration.
void xkcp_apply_config(ikcpcb* kcp);
// The output callback of every block: one datagram to the server.
int xkcp_output(const char* buf, int len, ikcpcb* kcp, void* user);

// Process-wide task list.
std::list<std::unique_ptr<xkcp_task>>& xkcp_task_list();
void xkcp_add_task(std::unique_ptr<xkcp_task> task);
// Frees the first task that has a KCP block; returns false when none.
bool xkcp_free_task();
// Unlinks and frees one task.
void xkcp_remove_task(xkcp_task* task);
xkcp_task* xkcp_find_task(uint32_t conv);
// Moves every complete KCP message of every task to its TCP side.
void xkcp_forward_all_data();
// Queues the bytes waiting on a task's TCP side into KCP and sends them at once, pausing TCP
// reads while the KCP send queue is full, so that a fast writer cannot queue without bound.
void xkcp_pump_tcp(xkcp_task* task);

// Both ends of the tunnel move bytes between TCP and KCP through these.
//
// Queues the bytes waiting in `input` as KCP messages of at most one segment each (a message
// split in two waits for both), while the send queue holds fewer than `queue_limit` segments.
// `on_chunk`, when set, sees each chunk's length and send result. True when any was queued.
bool xkcp_queue_tcp_input(ikcpcb* kcp, evbuffer* input, uint32_t queue_limit,
                          const std::function<void(int len, int result)>& on_chunk);
// Pauses reading from `bev` while its input holds bytes KCP could not take yet; resumes once
// it is empty.
void xkcp_pause_reading_while_backlogged(bufferevent* bev, bool& paused);
// Takes the next complete message out of `kcp` into `buffer`, growing it for a larger
// message (then `grew` is set); the message length, or negative when none is complete.
int xkcp_recv_message(ikcpcb* kcp, std::vector<char>& buffer, bool& grew);
// True while `bev`'s TCP output holds more than XKCP_TCP_OUTPUT_LIMIT bytes.
bool xkcp_tcp_output_full(bufferevent* bev);
// Makes `bev` report (write callback) when its output has drained below the limit's half.
void xkcp_watch_tcp_output(bufferevent* bev);
// Sends what the block has ready now instead of at its next update. A block that has not had
// its first update yet waits for it, which starts its clock.
void xkcp_flush_now(ikcpcb* kcp);

// TCP side of a task.
void tcp_client_read_cb(bufferevent* bev, void* ctx);
// The output has drained: messages held back in KCP move on.
void tcp_client_write_cb(bufferevent* bev, void* ctx);
void tcp_client_event_cb(bufferevent* bev, short what, void* ctx);

// Milliseconds of the system's monotonic clock (truncated to 32 bits): the KCP update clock.
uint32_t xkcp_clock_ms();

// Buffered events made with deferred callbacks are released by their loop, not by
// bufferevent_free; a loop that has stopped must run once more before it is freed.
void xkcp_release_deferred(event_base* base);

// Small tunnelled frames must not wait behind Nagle's algorithm for an acknowledgement.
void xkcp_tcp_nodelay(int fd);

// The tunnel's logger: "[evg][level](hh:mm:ss:mmm)[pid](file:line) message".
void evg_log(const char* file, int line, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define EVG_LOG(level, ...) evg_log(__FILE__, __LINE__, level, __VA_ARGS__)
