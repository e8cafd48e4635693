/*
 * Cuts outgoing data into numbered segments, resends them until acknowledged, and puts incoming
 * ones back in order. ikcp_send fills snd_queue; ikcp_flush moves segments to snd_buf as the
 * window allows and transmits them; ikcp_input frees acknowledged ones there and sorts arriving
 * data into rcv_buf, from which moveReady feeds rcv_queue for ikcp_recv. Acknowledgements and
 * window notices are only noted on the receiving side and leave with the next flush. ikcp_flush
 * does nothing until ikcp_update has run once, and the time stored by that update serves for
 * round-trip samples and timeouts alike.
 */
#include "source/ikcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoDefault = 200;
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kAskSend = 1;  // ask the peer's window
constexpr uint32_t kAskTell = 2;  // tell our window
constexpr uint32_t kWndSnd = 32;
constexpr uint32_t kWndRcv = 128;  // at least the largest fragment count
constexpr uint32_t kMtuDefault = 1200;
constexpr uint32_t kInterval = 100;
constexpr uint32_t kDeadLink = 20;
constexpr uint32_t kThreshInit = 2;
constexpr uint32_t kThreshMin = 2;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr int32_t kFastAckLimit = 10;

// Sequence numbers and time stamps wrap; "after" is a positive signed difference.
inline int32_t timediff(uint32_t later, uint32_t earlier) {
  // Valid while the two values lie less than 2^31 apart: timediff(5, 0xfffffffe) is 7, so 5 counts
  // as later although it is the smaller number.
  return static_cast<int32_t>(later - earlier);
}

inline uint32_t bound(uint32_t lower, uint32_t middle, uint32_t upper) {
  return middle < lower ? lower : (middle > upper ? upper : middle);
}

// ---- intrusive list -------------------------------------------------------------------------

inline void listInit(IQUEUEHEAD* head) { head->next = head->prev = head; }
inline bool listEmpty(const IQUEUEHEAD* head) { return head->next == head; }

inline void listAddBetween(IQUEUEHEAD* node, IQUEUEHEAD* prev, IQUEUEHEAD* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}
// Inserts `node` right after `where`.
inline void listAddAfter(IQUEUEHEAD* node, IQUEUEHEAD* where) {
  listAddBetween(node, where, where->next);
}
inline void listAddTail(IQUEUEHEAD* node, IQUEUEHEAD* head) {
  listAddBetween(node, head->prev, head);
}
inline void listDel(IQUEUEHEAD* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  // The removed node points to itself, so a loop that goes on walking must take the next pointer
  // before calling this.
  node->next = node->prev = node;
}

// The cast works because node is the first member of IKCPSEG; moving it would break the list
// walks.
inline IKCPSEG* segOf(IQUEUEHEAD* node) { return reinterpret_cast<IKCPSEG*>(node); }
inline const IKCPSEG* segOf(const IQUEUEHEAD* node) {
  return reinterpret_cast<const IKCPSEG*>(node);
}

// Takes header and data in one block, so a single free releases both. Only the header is zeroed;
// the caller fills the data bytes and sets len, which is 0 here.
IKCPSEG* segNew(uint32_t size) {
  void* memory = std::malloc(sizeof(IKCPSEG) + size);
  if (memory == nullptr) return nullptr;
  auto* seg = static_cast<IKCPSEG*>(memory);
  std::memset(seg, 0, sizeof(IKCPSEG));
  listInit(&seg->node);
  return seg;
}
void segDelete(IKCPSEG* seg) { std::free(seg); }

void listFree(IQUEUEHEAD* head) {
  while (!listEmpty(head)) {
    IKCPSEG* seg = segOf(head->next);
    listDel(&seg->node);
    segDelete(seg);
  }
}

// ---- wire format (little-endian) -----------------------------------------------------------

char* encode8(char* p, uint8_t v) {
  *reinterpret_cast<unsigned char*>(p) = v;
  return p + 1;
}
char* encode16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
char* encode32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return p + 4;
}
const char* decode8(const char* p, uint8_t* v) {
  *v = *reinterpret_cast<const unsigned char*>(p);
  return p + 1;
}
const char* decode16(const char* p, uint16_t* v) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  *v = static_cast<uint16_t>(u[0] | (u[1] << 8));
  return p + 2;
}
const char* decode32(const char* p, uint32_t* v) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  *v = static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
       (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
  return p + 4;
}

// Writes 4 + 1 + 1 + 2 + 4 * 4 = 24 bytes, which is IKCP_OVERHEAD, and returns the place for the
// data. The field order must match the decoding in ikcp_input.
char* encodeSeg(char* p, const IKCPSEG* seg) {
  p = encode32(p, seg->conv);
  p = encode8(p, static_cast<uint8_t>(seg->cmd));
  p = encode8(p, static_cast<uint8_t>(seg->frg));
  p = encode16(p, static_cast<uint16_t>(seg->wnd));
  p = encode32(p, seg->ts);
  p = encode32(p, seg->sn);
  p = encode32(p, seg->una);
  p = encode32(p, seg->len);
  return p;
}

// ---- logging ---------------------------------------------------------------------------------

bool canLog(const ikcpcb* kcp, int mask) {
  return (mask & kcp->logmask) != 0 && kcp->writelog != nullptr;
}

void logLine(ikcpcb* kcp, int mask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void logLine(ikcpcb* kcp, int mask, const char* fmt, ...) {
  if (!canLog(kcp, mask)) return;
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  kcp->writelog(buffer, kcp, kcp->user);
}

int output(ikcpcb* kcp, const char* data, int size) {
  // Skipping size 0 lets ikcp_flush call this at its end even when nothing has been assembled.
  if (size == 0 || kcp->output == nullptr) return 0;
  logLine(kcp, IKCP_LOG_OUTPUT, "[RO] %ld bytes", static_cast<long>(size));
  return kcp->output(data, size, kcp, kcp->user);
}

// ---- helpers of input and flush --------------------------------------------------------------

uint32_t wndUnused(const ikcpcb* kcp) {
  return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

// The estimate is kept in 64 bits and the sample is capped at the timeout's ceiling: an
// acknowledgement may echo any time stamp, and a sample of almost 2^31 ms would otherwise
// overflow the 32-bit sums below.
void updateAck(ikcpcb* kcp, int32_t sample) {
  const int64_t rtt = sample < 0 ? 0 : (sample > static_cast<int32_t>(kRtoMax) ? kRtoMax : sample);
  int64_t srtt = kcp->rx_srtt;
  int64_t rttval = kcp->rx_rttval;
  // With interval 100, a first sample of 100 gives srtt 100, rttval 50 and a timeout of 100 + 200
  // = 300. A following 180 gives delta 80, rttval (150 + 80) / 4 = 57, srtt 880 / 8 = 110 and a
  // timeout of 110 + 228 = 338.
  if (srtt == 0) {
    srtt = rtt;
    rttval = rtt / 2;
  } else {
    const int64_t delta = rtt > srtt ? rtt - srtt : srtt - rtt;
    rttval = (3 * rttval + delta) / 4;
    srtt = (7 * srtt + rtt) / 8;
    // An srtt of 0 means "no sample yet", so the floor of 1 keeps a running estimate from being
    // restarted.
    if (srtt < 1) srtt = 1;
  }
  kcp->rx_srtt = static_cast<int32_t>(srtt);
  kcp->rx_rttval = static_cast<int32_t>(rttval);
  // Acknowledgements wait for a flush, so a margin below one interval could time out segments that
  // did arrive.
  const int64_t rto = srtt + std::max<int64_t>(kcp->interval, 4 * rttval);
  kcp->rx_rto = static_cast<int32_t>(std::clamp<int64_t>(rto, kcp->rx_minrto, kRtoMax));
}

// snd_buf is sorted by sn, so its head is the oldest unacknowledged segment; when it is empty,
// everything sent has been confirmed. Must run after segments are freed, because the range checks
// and the send window are measured from snd_una.
void shrinkBuf(ikcpcb* kcp) {
  if (!listEmpty(&kcp->snd_buf)) {
    kcp->snd_una = segOf(kcp->snd_buf.next)->sn;
  } else {
    kcp->snd_una = kcp->snd_nxt;
  }
}

// Frees at most one segment. Numbers outside [snd_una, snd_nxt) are already confirmed or not yet
// sent and are ignored; the walk ends once it passes the place where sn would stand.
void parseAck(ikcpcb* kcp, uint32_t sn) {
  if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) return;
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* seg = segOf(p);
    if (sn == seg->sn) {
      listDel(p);
      segDelete(seg);
      kcp->nsnd_buf--;
      break;
    }
    if (timediff(sn, seg->sn) < 0) break;
  }
}

// una is the next number the peer expects, so una 5 frees segments up to 4 and keeps 5. This makes
// up for single acknowledgements that were lost.
void parseUna(ikcpcb* kcp, uint32_t una) {
  while (!listEmpty(&kcp->snd_buf)) {
    IKCPSEG* seg = segOf(kcp->snd_buf.next);
    if (timediff(una, seg->sn) <= 0) break;
    listDel(&seg->node);
    segDelete(seg);
    kcp->nsnd_buf--;
  }
}

// Counts how often a waiting segment was overtaken. With 3, 4 and 5 in flight, an acknowledgement
// of 5 raises fastack of 3 and 4, and ikcp_flush resends them early once the count reaches
// fastresend.
void parseFastack(ikcpcb* kcp, uint32_t sn) {
  if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) return;
  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* seg = segOf(p);
    if (timediff(sn, seg->sn) < 0) break;
    if (sn != seg->sn) seg->fastack++;
  }
}

// Queues an acknowledgement. When the list cannot grow, the acknowledgement is left out: the
// list is never written beyond its capacity, and the peer resends the segment later.
void ackPush(ikcpcb* kcp, uint32_t sn, uint32_t ts) {
  const uint32_t newsize = kcp->ackcount + 1;
  if (newsize > kcp->ackblock) {
    // The capacity counts pairs of sn and ts and doubles from 8: the ninth acknowledgement makes
    // room for 16 pairs, which is 32 words.
    uint32_t newblock = 8;
    while (newblock < newsize) newblock <<= 1;
    auto* acklist = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * 2 * newblock));
    if (acklist == nullptr) return;
    if (kcp->acklist != nullptr) {
      std::memcpy(acklist, kcp->acklist, sizeof(uint32_t) * 2 * kcp->ackcount);
      std::free(kcp->acklist);
    }
    kcp->acklist = acklist;
    kcp->ackblock = newblock;
  }
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
}

// Moves in-order segments from rcv_buf to rcv_queue while the queue has room.
void moveReady(ikcpcb* kcp) {
  while (!listEmpty(&kcp->rcv_buf)) {
    IKCPSEG* seg = segOf(kcp->rcv_buf.next);
    // A gap stops the move: with rcv_nxt 5 and 5, 6, 8 buffered, 5 and 6 go over and 8 waits for
    // 7. A full queue stops it too, so ikcp_recv calls this again after it has made room.
    if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
    listDel(&seg->node);
    kcp->nrcv_buf--;
    listAddTail(&seg->node, &kcp->rcv_queue);
    kcp->nrcv_que++;
    kcp->rcv_nxt++;
  }
}

// Takes ownership of newseg, which is either linked into rcv_buf or freed; the caller must not
// touch it afterwards.
void parseData(ikcpcb* kcp, IKCPSEG* newseg) {
  const uint32_t sn = newseg->sn;
  if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || timediff(sn, kcp->rcv_nxt) < 0) {
    segDelete(newseg);
    return;
  }
  bool repeat = false;
  // The search starts at the back, where a segment arriving in order belongs. With 5, 7, 9
  // buffered, 8 stops at 7 and is linked after it. If no smaller number exists, p ends at the list
  // head and the segment becomes the first.
  IQUEUEHEAD* p = kcp->rcv_buf.prev;
  for (; p != &kcp->rcv_buf; p = p->prev) {
    IKCPSEG* seg = segOf(p);
    if (seg->sn == sn) {
      repeat = true;
      break;
    }
    if (timediff(sn, seg->sn) > 0) break;
  }
  if (repeat) {
    segDelete(newseg);
  } else {
    listAddAfter(&newseg->node, p);
    kcp->nrcv_buf++;
  }
  moveReady(kcp);
}

}  // namespace

ikcpcb* ikcp_create(uint32_t conv, void* user) {
  auto* kcp = static_cast<ikcpcb*>(std::malloc(sizeof(ikcpcb)));
  if (kcp == nullptr) return nullptr;
  // Zeroing leaves cwnd at 0, so with congestion control on, the first flush sends no queued data;
  // it ends by raising cwnd to 1, and data leaves from the next flush on. output is null as well,
  // and until the owner sets it assembled datagrams are dropped.
  std::memset(kcp, 0, sizeof(ikcpcb));
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_wnd = kWndSnd;
  kcp->rcv_wnd = kWndRcv;
  kcp->rmt_wnd = kWndRcv;
  kcp->mtu = kMtuDefault;
  // By default 1200 - 24 = 1176 data bytes, so one full segment with its header exactly fills a
  // datagram.
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->buffer = static_cast<char*>(std::malloc((kcp->mtu + IKCP_OVERHEAD) * 3));
  if (kcp->buffer == nullptr) {
    std::free(kcp);
    return nullptr;
  }
  listInit(&kcp->snd_queue);
  listInit(&kcp->rcv_queue);
  listInit(&kcp->snd_buf);
  listInit(&kcp->rcv_buf);
  kcp->rx_rto = kRtoDefault;
  kcp->rx_minrto = kRtoMin;
  kcp->interval = kInterval;
  kcp->ts_flush = kInterval;
  kcp->ssthresh = kThreshInit;
  kcp->fastlimit = kFastAckLimit;
  kcp->dead_link = kDeadLink;
  return kcp;
}

// Accepts null. Data still waiting to be sent or read is discarded without a last flush.
void ikcp_release(ikcpcb* kcp) {
  if (kcp == nullptr) return;
  listFree(&kcp->snd_buf);
  listFree(&kcp->rcv_buf);
  listFree(&kcp->snd_queue);
  listFree(&kcp->rcv_queue);
  std::free(kcp->buffer);
  std::free(kcp->acklist);
  std::free(kcp);
}

int ikcp_peeksize(const ikcpcb* kcp) {
  if (listEmpty(&kcp->rcv_queue)) return -1;
  const IKCPSEG* seg = segOf(kcp->rcv_queue.next);
  if (seg->frg == 0) return static_cast<int>(seg->len);
  // frg tells how many fragments still follow, so a first segment with frg 2 needs 3 queued
  // segments before the message counts as complete. The lengths are then added up to the fragment
  // with frg 0.
  if (kcp->nrcv_que < seg->frg + 1) return -1;
  int length = 0;
  for (const IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue; p = p->next) {
    const IKCPSEG* s = segOf(p);
    length += static_cast<int>(s->len);
    if (s->frg == 0) break;
  }
  return length;
}

int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
  if (listEmpty(&kcp->rcv_queue)) return -1;
  const bool ispeek = len < 0;
  if (len < 0) len = -len;
  const int peeksize = ikcp_peeksize(kcp);
  if (peeksize < 0) return -2;
  if (peeksize > len) return -3;
  // Noted before anything is removed: a full queue is announced as window 0, so once there is room
  // again the next flush tells the peer, which need not wait for its own probe.
  const bool recover = kcp->nrcv_que >= kcp->rcv_wnd;

  len = 0;
  for (IQUEUEHEAD* p = kcp->rcv_queue.next; p != &kcp->rcv_queue;) {
    IKCPSEG* seg = segOf(p);
    // Advances first, because seg may be freed below.
    p = p->next;
    if (buffer != nullptr) {
      std::memcpy(buffer, seg->data(), seg->len);
      buffer += seg->len;
    }
    len += static_cast<int>(seg->len);
    const uint32_t fragment = seg->frg;
    logLine(kcp, IKCP_LOG_RECV, "recv sn=%lu", static_cast<unsigned long>(seg->sn));
    if (!ispeek) {
      listDel(&seg->node);
      segDelete(seg);
      kcp->nrcv_que--;
    }
    if (fragment == 0) break;
  }

  moveReady(kcp);
  if (kcp->nrcv_que < kcp->rcv_wnd && recover) kcp->probe |= kAskTell;
  return len;
}

int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
  if (len < 0) return -1;

  // Stream mode first tops up the last queued segment to mss. That segment has no spare room in
  // its allocation, so a larger copy takes its place; one comes and one goes, which is why
  // nsnd_que stays unchanged.
  if (kcp->stream != 0 && !listEmpty(&kcp->snd_queue)) {
    IKCPSEG* old = segOf(kcp->snd_queue.prev);
    if (old->len < kcp->mss) {
      const uint32_t capacity = kcp->mss - old->len;
      const uint32_t extend = static_cast<uint32_t>(len) < capacity ? len : capacity;
      IKCPSEG* seg = segNew(old->len + extend);
      if (seg == nullptr) return -2;
      listAddTail(&seg->node, &kcp->snd_queue);
      std::memcpy(seg->data(), old->data(), old->len);
      if (buffer != nullptr) {
        std::memcpy(seg->data() + old->len, buffer, extend);
        buffer += extend;
      }
      seg->len = old->len + extend;
      seg->frg = 0;
      len -= static_cast<int>(extend);
      listDel(&old->node);
      segDelete(old);
    }
    if (len <= 0) return 0;
  }

  uint32_t count = static_cast<uint32_t>(len) <= kcp->mss
                       ? 1
                       : (static_cast<uint32_t>(len) + kcp->mss - 1) / kcp->mss;
  // A message can be read only when all its fragments are in the receive queue, and ikcp_wndsize
  // keeps that queue at 128 or more. The largest message is therefore 127 fragments, or 127 * 1176
  // = 149352 bytes with the default mss.
  if (count >= kWndRcv) return -2;
  if (count == 0) count = 1;

  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t size = static_cast<uint32_t>(len) > kcp->mss ? kcp->mss : len;
    IKCPSEG* seg = segNew(size);
    if (seg == nullptr) return -2;
    if (buffer != nullptr && len > 0) std::memcpy(seg->data(), buffer, size);
    seg->len = size;
    // With mss 1176, 3000 bytes become 1176, 1176 and 648 with frg 2, 1 and 0. Stream mode uses 0
    // throughout, so each segment can be read by itself. Outside stream mode an empty message
    // still queues one empty segment.
    seg->frg = kcp->stream == 0 ? count - i - 1 : 0;
    listAddTail(&seg->node, &kcp->snd_queue);
    kcp->nsnd_que++;
    if (buffer != nullptr) buffer += size;
    len -= static_cast<int>(size);
  }
  return 0;
}

int ikcp_input(ikcpcb* kcp, const char* data, long size) {
  logLine(kcp, IKCP_LOG_INPUT, "[RI] %d bytes", static_cast<int>(size));
  if (data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) return -1;

  const uint32_t prev_una = kcp->snd_una;
  uint32_t maxack = 0;
  bool sawAck = false;

  // A datagram may carry several segments; an error return in a later one leaves the earlier ones
  // applied.
  while (size >= static_cast<long>(IKCP_OVERHEAD)) {
    uint32_t conv = 0, ts = 0, sn = 0, len = 0, una = 0;
    uint16_t wnd = 0;
    uint8_t cmd = 0, frg = 0;
    data = decode32(data, &conv);
    if (conv != kcp->conv) return -1;
    data = decode8(data, &cmd);
    data = decode8(data, &frg);
    data = decode16(data, &wnd);
    data = decode32(data, &ts);
    data = decode32(data, &sn);
    data = decode32(data, &una);
    data = decode32(data, &len);
    size -= IKCP_OVERHEAD;
    // The sign test catches lengths of 2^31 and above, which would turn negative in a 32-bit long
    // and pass the second test.
    if (static_cast<int32_t>(len) < 0 || size < static_cast<long>(len)) return -2;
    if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK &&
        cmd != IKCP_CMD_WINS) {
      return -3;
    }

    // Whatever its command, a segment carries the peer's free window and its una. They are applied
    // first so that parseAck below checks against a current snd_una.
    kcp->rmt_wnd = wnd;
    parseUna(kcp, una);
    shrinkBuf(kcp);

    if (cmd == IKCP_CMD_ACK) {
      // ts is this side's send time echoed by the peer, so the difference is the round trip. A
      // stamp later than current gives no sample.
      if (timediff(kcp->current, ts) >= 0) updateAck(kcp, timediff(kcp->current, ts));
      parseAck(kcp, sn);
      shrinkBuf(kcp);
      if (!sawAck) {
        sawAck = true;
        maxack = sn;
      } else if (timediff(sn, maxack) > 0) {
        maxack = sn;
      }
      logLine(kcp, IKCP_LOG_IN_ACK, "input ack: sn=%lu rtt=%ld rto=%ld",
              static_cast<unsigned long>(sn), static_cast<long>(timediff(kcp->current, ts)),
              static_cast<long>(kcp->rx_rto));
    } else if (cmd == IKCP_CMD_PUSH) {
      logLine(kcp, IKCP_LOG_IN_DATA, "input psh: sn=%lu ts=%lu", static_cast<unsigned long>(sn),
              static_cast<unsigned long>(ts));
      // With rcv_nxt 10 and rcv_wnd 128, 137 is the last number taken; 138 gets no
      // acknowledgement, so the peer resends it later. A number below 10 is acknowledged again,
      // since the earlier acknowledgement may have been lost, but it is not stored.
      if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
        ackPush(kcp, sn, ts);
        if (timediff(sn, kcp->rcv_nxt) >= 0) {
          IKCPSEG* seg = segNew(len);
          if (seg != nullptr) {
            seg->conv = conv;
            seg->cmd = cmd;
            seg->frg = frg;
            seg->wnd = wnd;
            seg->ts = ts;
            seg->sn = sn;
            seg->una = una;
            seg->len = len;
            if (len > 0) std::memcpy(seg->data(), data, len);
            parseData(kcp, seg);
          }
        }
      }
    } else if (cmd == IKCP_CMD_WASK) {
      kcp->probe |= kAskTell;
      logLine(kcp, IKCP_LOG_IN_PROBE, "input probe");
    } else {
      logLine(kcp, IKCP_LOG_IN_WINS, "input wins: %lu", static_cast<unsigned long>(wnd));
    }

    data += len;
    size -= len;
  }

  // Runs once with the highest acknowledged number, so several acknowledgements in one datagram
  // count as a single overtaking.
  if (sawAck) parseFastack(kcp, maxack);

  // The window grows only if this call moved snd_una. Below ssthresh it gains one segment per
  // call, however many were confirmed.
  if (timediff(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
    const uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
      kcp->cwnd++;
      kcp->incr += mss;
    } else {
      if (kcp->incr < mss) kcp->incr = mss;
      // incr holds the window in bytes and grows by fractions of a segment. From cwnd 2 and mss
      // 1176 it goes from 2352 to 3013 (588 + 73) and then to 3545 (459 + 73); that reaches 3 *
      // 1176 = 3528, and rounding 3545 up to whole segments gives cwnd 4.
      kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
      if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd = (kcp->incr + mss - 1) / mss;
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
      kcp->cwnd = kcp->rmt_wnd;
      kcp->incr = kcp->rmt_wnd * mss;
    }
  }
  return 0;
}

void ikcp_flush(ikcpcb* kcp) {
  if (kcp->updated == 0) return;
  const uint32_t current = kcp->current;
  char* buffer = kcp->buffer;
  char* ptr = buffer;

  // Hands the assembled bytes on when `need` more would exceed the mtu.
  auto makeSpace = [&](uint32_t need) {
    // A piece is at most mss + 24 = mtu bytes, so it fits once the buffer has been emptied.
    // Acknowledgements share datagrams: with mtu 1200, 50 of them fill one.
    if (static_cast<uint32_t>(ptr - buffer) + need > kcp->mtu) {
      output(kcp, buffer, static_cast<int>(ptr - buffer));
      ptr = buffer;
    }
  };

  // One header serves the acknowledgements and probes below; its wnd also goes into the data
  // segments, so a flush announces a single window value.
  IKCPSEG seg{};
  seg.conv = kcp->conv;
  seg.cmd = IKCP_CMD_ACK;
  seg.wnd = wndUnused(kcp);
  seg.una = kcp->rcv_nxt;

  for (uint32_t i = 0; i < kcp->ackcount; ++i) {
    makeSpace(IKCP_OVERHEAD);
    seg.sn = kcp->acklist[i * 2];
    seg.ts = kcp->acklist[i * 2 + 1];
    ptr = encodeSeg(ptr, &seg);
  }
  kcp->ackcount = 0;

  // A peer with window 0 is sent no new data, so if its window notice got lost, sending would
  // stall without a question. The first one goes out 7000 ms after the zero window is noticed, the
  // next 10500 ms later, then 15750, up to 120000.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeInit;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (timediff(current, kcp->ts_probe) >= 0) {
      if (kcp->probe_wait < kProbeInit) kcp->probe_wait = kProbeInit;
      kcp->probe_wait += kcp->probe_wait / 2;
      if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= kAskSend;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }

  seg.sn = 0;
  seg.ts = 0;
  if (kcp->probe & kAskSend) {
    seg.cmd = IKCP_CMD_WASK;
    makeSpace(IKCP_OVERHEAD);
    ptr = encodeSeg(ptr, &seg);
  }
  if (kcp->probe & kAskTell) {
    seg.cmd = IKCP_CMD_WINS;
    makeSpace(IKCP_OVERHEAD);
    ptr = encodeSeg(ptr, &seg);
  }
  kcp->probe = 0;

  uint32_t cwnd = kcp->snd_wnd < kcp->rmt_wnd ? kcp->snd_wnd : kcp->rmt_wnd;
  if (kcp->nocwnd == 0 && kcp->cwnd < cwnd) cwnd = kcp->cwnd;

  // Sequence numbers are given only here, in queue order, which keeps snd_buf sorted. With snd_una
  // 10 and cwnd 4, numbers 10 to 13 may be in flight.
  while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !listEmpty(&kcp->snd_queue)) {
    IKCPSEG* newseg = segOf(kcp->snd_queue.next);
    listDel(&newseg->node);
    listAddTail(&newseg->node, &kcp->snd_buf);
    kcp->nsnd_que--;
    kcp->nsnd_buf++;
    newseg->conv = kcp->conv;
    newseg->cmd = IKCP_CMD_PUSH;
    newseg->wnd = seg.wnd;
    newseg->ts = current;
    newseg->sn = kcp->snd_nxt++;
    newseg->una = kcp->rcv_nxt;
    newseg->resendts = current;
    newseg->rto = static_cast<uint32_t>(kcp->rx_rto);
    newseg->fastack = 0;
    newseg->xmit = 0;
  }

  // With fastresend 0 the threshold is out of practical reach, which turns early resending off.
  const uint32_t resent = kcp->fastresend > 0 ? static_cast<uint32_t>(kcp->fastresend) : 0xffffffff;
  const uint32_t rtomin = kcp->nodelay == 0 ? (static_cast<uint32_t>(kcp->rx_rto) >> 3) : 0;
  bool lost = false;
  bool change = false;

  for (IQUEUEHEAD* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
    IKCPSEG* segment = segOf(p);
    bool needsend = false;
    if (segment->xmit == 0) {
      needsend = true;
      segment->xmit++;
      segment->rto = static_cast<uint32_t>(kcp->rx_rto);
      // With nodelay 0 the first wait gets an extra eighth: a timeout of 200 ms becomes 225.
      segment->resendts = current + segment->rto + rtomin;
    } else if (timediff(current, segment->resendts) >= 0) {
      needsend = true;
      segment->xmit++;
      kcp->xmit++;
      // Starting at 200 with rx_rto 200, successive timeouts are 400, 800 for nodelay 0; 300, 450
      // for nodelay 1; and 300, 400 for other values, where the step depends on rx_rto alone.
      if (kcp->nodelay == 0) {
        const uint32_t step = segment->rto > static_cast<uint32_t>(kcp->rx_rto)
                                  ? segment->rto
                                  : static_cast<uint32_t>(kcp->rx_rto);
        segment->rto += step;
      } else if (kcp->nodelay == 1) {
        segment->rto += segment->rto / 2;
      } else {
        segment->rto += static_cast<uint32_t>(kcp->rx_rto) / 2;
      }
      segment->resendts = current + segment->rto;
      lost = true;
    } else if (segment->fastack >= resent &&
               (static_cast<int32_t>(segment->xmit) <= kcp->fastlimit || kcp->fastlimit <= 0)) {
      // Sent early because later segments were acknowledged first; unlike a timeout this does not
      // lengthen rto. Clearing fastack means the threshold must be reached afresh, and once xmit
      // exceeds a positive fastlimit only the timeout resends.
      needsend = true;
      segment->xmit++;
      segment->fastack = 0;
      segment->resendts = current + segment->rto;
      change = true;
    }

    if (needsend) {
      // Renewed on each transmission, so the echoed ts measures this sending and the peer gets the
      // current window and una.
      segment->ts = current;
      segment->wnd = seg.wnd;
      segment->una = kcp->rcv_nxt;
      makeSpace(IKCP_OVERHEAD + segment->len);
      ptr = encodeSeg(ptr, segment);
      if (segment->len > 0) {
        std::memcpy(ptr, segment->data(), segment->len);
        ptr += segment->len;
      }
      // Only sets a mark: the segment still goes out and later flushes go on resending it.
      if (segment->xmit >= kcp->dead_link) kcp->state = 0xffffffff;
    }
  }

  output(kcp, buffer, static_cast<int>(ptr - buffer));

  // With 20 segments in flight and fastresend 2, ssthresh becomes 10 and cwnd 12.
  if (change) {
    const uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = inflight / 2;
    if (kcp->ssthresh < kThreshMin) kcp->ssthresh = kThreshMin;
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  // Comes after the block above so that a timeout wins when both happened: cwnd falls to 1 and
  // grows again from there.
  if (lost) {
    kcp->ssthresh = cwnd / 2;
    if (kcp->ssthresh < kThreshMin) kcp->ssthresh = kThreshMin;
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

void ikcp_update(ikcpcb* kcp, uint32_t current) {
  kcp->current = current;
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = kcp->current;
  }
  int32_t slap = timediff(kcp->current, kcp->ts_flush);
  // A large clock jump restarts the schedule and flushes at once. Without this, a jump backwards
  // would hold up flushing until the clock had caught up.
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = kcp->current;
    slap = 0;
  }
  if (slap >= 0) {
    // Adding to the planned time keeps the rhythm when a call is late. With interval 100 and a
    // flush due at 1000, a call at 1030 plans 1100; a call at 1250 has already missed 1100 and
    // plans 1350, so missed flushes are not made up in a burst.
    kcp->ts_flush += kcp->interval;
    if (timediff(kcp->current, kcp->ts_flush) >= 0) kcp->ts_flush = kcp->current + kcp->interval;
    ikcp_flush(kcp);
  }
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
  if (kcp == nullptr) return -1;
  if (sndwnd > 0) kcp->snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) {
    // Smaller requests are raised without an error: asking for 64 gives 128.
    kcp->rcv_wnd = static_cast<uint32_t>(rcvwnd) < kWndRcv ? kWndRcv : rcvwnd;
  }
  return 0;
}

// A negative argument leaves its setting as it is. The interval is held between 10 and 5000 ms, so
// 0 becomes 10. A nonzero nodelay lowers the timeout floor from 100 to 30 ms, which takes effect
// with the next round-trip sample.
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<uint32_t>(nodelay);
    kcp->rx_minrto = nodelay != 0 ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) kcp->interval = bound(10, static_cast<uint32_t>(interval), 5000);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

// encodeSeg writes conv first and little-endian, so the bytes 2a 01 00 00 give 298.
uint32_t ikcp_getconv(const void* data) {
  uint32_t conv = 0;
  decode32(static_cast<const char*>(data), &conv);
  return conv;
}
