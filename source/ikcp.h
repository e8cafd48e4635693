#pragma once

// KCP: an automatic-repeat-request transport that turns an unreliable datagram path into a
// reliable, ordered message stream. The core does no I/O: finished datagrams go to `output`,
// received datagrams and the clock come from the owner. One control block serves one
// conversation; it is not safe for concurrent use.

#include <cstdint>
#include <memory>

struct IQUEUEHEAD {
  IQUEUEHEAD* next;
  IQUEUEHEAD* prev;
};

// Segment header on the wire, in bytes.
constexpr uint32_t IKCP_OVERHEAD = 24;

// Commands of a segment.
constexpr uint32_t IKCP_CMD_PUSH = 81;
constexpr uint32_t IKCP_CMD_ACK = 82;
constexpr uint32_t IKCP_CMD_WASK = 83;
constexpr uint32_t IKCP_CMD_WINS = 84;

// Log kinds (bits of `logmask`).
constexpr int IKCP_LOG_OUTPUT = 1;
constexpr int IKCP_LOG_INPUT = 2;
constexpr int IKCP_LOG_RECV = 8;
constexpr int IKCP_LOG_IN_DATA = 16;
constexpr int IKCP_LOG_IN_ACK = 32;
constexpr int IKCP_LOG_IN_PROBE = 64;
constexpr int IKCP_LOG_IN_WINS = 128;

// One segment in memory; its data bytes follow the record in the same allocation.
struct IKCPSEG {
  IQUEUEHEAD node;
  uint32_t conv;
  uint32_t cmd;
  uint32_t frg;
  uint32_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
  uint32_t resendts;
  uint32_t rto;
  uint32_t fastack;
  uint32_t xmit;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

struct ikcpcb {
  uint32_t conv, mtu, mss, state;
  uint32_t snd_una, snd_nxt, rcv_nxt;
  uint32_t ssthresh;
  int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
  uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
  uint32_t current, interval, ts_flush, xmit;
  uint32_t nrcv_buf, nsnd_buf;
  uint32_t nrcv_que, nsnd_que;
  uint32_t nodelay, updated;
  uint32_t ts_probe, probe_wait;
  uint32_t dead_link, incr;
  IQUEUEHEAD snd_queue;
  IQUEUEHEAD rcv_queue;
  IQUEUEHEAD snd_buf;
  IQUEUEHEAD rcv_buf;
  uint32_t* acklist;
  uint32_t ackcount;
  uint32_t ackblock;
  void* user;
  char* buffer;
  int32_t fastresend;
  int32_t fastlimit;
  int32_t nocwnd, stream;
  int32_t logmask;
  int (*output)(const char* buf, int len, ikcpcb* kcp, void* user);
  void (*writelog)(const char* log, ikcpcb* kcp, void* user);
};

// A new control block with the defaults, or null when memory is short.
ikcpcb* ikcp_create(uint32_t conv, void* user);
// Frees the block with every queued segment.
void ikcp_release(ikcpcb* kcp);

// Length of the message copied out; -1 nothing received, -2 the next message is incomplete,
// -3 the buffer is too small. A negative `len` peeks (copies without removing).
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
// 0, -1 for a negative length, -2 for 128 or more fragments or a memory shortage.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
void ikcp_update(ikcpcb* kcp, uint32_t current);
// 0; -1 no data, too short or another conversation; -2 bad length; -3 unknown command.
int ikcp_input(ikcpcb* kcp, const char* data, long size);
void ikcp_flush(ikcpcb* kcp);
int ikcp_peeksize(const ikcpcb* kcp);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
// The conversation id in the first four bytes of a datagram (the caller gives four bytes).
uint32_t ikcp_getconv(const void* data);

// Owns a control block in C++ code.
struct IkcpDeleter {
  void operator()(ikcpcb* kcp) const { ikcp_release(kcp); }
};
using IkcpPtr = std::unique_ptr<ikcpcb, IkcpDeleter>;
