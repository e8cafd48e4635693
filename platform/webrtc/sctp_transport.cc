/*
 * Runs SCTP associations over usrsctp, which hands packets to a callback instead of a network
 * socket. The library knows a transport by a number, and the callbacks turn that number back into
 * an object through a registry of weak pointers. start() opens the socket and begins the
 * handshake; send() is refused until the notification that the association is up has been handled.
 * Outgoing packets leave on the thread that made the stack send, while incoming data and
 * notifications are copied and posted to the engine thread.
 */
#include "platform/webrtc/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

// The largest SCTP packet: the datagram that carries it must stay within the 1200 bytes of the
// path, after the largest DTLS record overhead (93 bytes: header, IV, a SHA-384 MAC and
// padding) or the protection the SDES mode puts around it.
constexpr uint32_t kSctpMtu = 1100;

// Allocated once and not freed, so a callback from the stack's timer thread during process exit
// still finds a live mutex; the registry below is kept likewise.
std::mutex& registryMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// The pointers are weak, so being registered does not keep a transport alive.
std::map<uintptr_t, std::weak_ptr<SctpTransport>>& registry() {
  static auto* r = new std::map<uintptr_t, std::weak_ptr<SctpTransport>>();
  return *r;
}
// Counts from 1, which leaves 0 for a transport without an id, and moves on each time, so a late
// callback does not reach a newer transport.
uintptr_t nextId() {
  static uintptr_t next = 1;
  return next++;  // under registryMutex
}

// The strong reference keeps the transport alive until the callback is done. Null covers an
// unknown id as well as a transport whose last owner is gone but whose entry is not erased yet.
std::shared_ptr<SctpTransport> lookup(uintptr_t id) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second.lock();
}

int onSctpOutbound(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*df*/) {
  if (auto t = lookup(reinterpret_cast<uintptr_t>(addr))) t->onOutbound(buffer, length);
  return 0;
}

int onSctpInbound(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data, size_t length,
                  struct sctp_rcvinfo rcv, int flags, void* ulpInfo) {
  auto t = lookup(reinterpret_cast<uintptr_t>(ulpInfo));
  if (!t || !data) {
    // The callback owns `data`: it is freed here when no transport takes it over, and by
    // onInbound() otherwise.
    free(data);
    return 1;
  }
  t->onInbound(data, length, rcv.rcv_sid, ntohl(rcv.rcv_ppid), flags);
  return 1;
}

// Sets process-wide defaults that a socket takes over when it is created, so this has to run
// before the first usrsctp_socket().
void initUsrsctpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init(0, &onSctpOutbound, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Needed for the retransmission and lifetime limits that send() can set.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    // Retransmission timers suited to an in-process network.
    usrsctp_sysctl_set_sctp_rto_min_default(120);
    // In milliseconds: with no round trip measured yet, the waits after repeated loss run 300,
    // 600, 1200, 2400 and then stay at the 3000 set below.
    usrsctp_sysctl_set_sctp_rto_initial_default(300);
    usrsctp_sysctl_set_sctp_init_rto_max_default(1000);
    // Signalling and room messages ride these channels: on a lossy link the default ceiling of
    // 60 s let the doubling timer hold every later message back for most of a minute.
    usrsctp_sysctl_set_sctp_rto_max_default(3000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
  });
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::create(
    EngineThread* thread, std::function<void(std::vector<uint8_t>)> sendPacket,
    std::weak_ptr<Observer> observer) {
  initUsrsctpOnce();
  std::shared_ptr<SctpTransport> t(
      new SctpTransport(thread, std::move(sendPacket), std::move(observer)));
  std::lock_guard<std::mutex> lock(registryMutex());
  // Must be set before start(), which gives the id to usrsctp as address and callback argument.
  t->id_ = nextId();
  registry()[t->id_] = t;
  return t;
}

SctpTransport::SctpTransport(EngineThread* thread,
                             std::function<void(std::vector<uint8_t>)> sendPacket,
                             std::weak_ptr<Observer> observer)
    : thread_(thread), sendPacket_(std::move(sendPacket)), observer_(std::move(observer)) {}

SctpTransport::~SctpTransport() {
  // Runs before the registry lock is taken, because closing can emit packets and onSctpOutbound()
  // takes that lock. The weak pointer has expired by now, so those packets are dropped; an owner
  // who wants them delivered calls close() first.
  close();
  std::lock_guard<std::mutex> lock(registryMutex());
  registry().erase(id_);
}

// Succeeds at most once. After a failed bind or connect the socket stays in socket_ until close()
// or the destructor releases it. mutex_ is held even while usrsctp_connect() sends its first
// packet, so sendPacket must not call back into methods that lock it.
bool SctpTransport::start(int localPort, int remotePort) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_ || closed_) return false;
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &onSctpInbound, nullptr, 0,
                           reinterpret_cast<void*>(id_));
  if (!socket_) {
    log::logf(log::Level::Error, "[RTC] sctp socket failed: %d", errno);
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    return false;
  }
  // Lets connect return at once with EINPROGRESS, and makes a full send buffer show up as
  // EWOULDBLOCK, which send() reports as Blocked.
  usrsctp_set_non_blocking(socket_, 1);
  struct linger lingerOpt {};
  lingerOpt.l_onoff = 1;
  // Zero linger makes closing abort the association instead of waiting for a shutdown handshake.
  lingerOpt.l_linger = 0;
  usrsctp_setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lingerOpt, sizeof(lingerOpt));
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  // resetStream() depends on this option.
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
  uint32_t nodelay = 1;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_NODELAY, &nodelay, sizeof(nodelay));
  struct sctp_initmsg init {};
  // Allows stream ids 0 to 1023; the peer may agree to fewer.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init));
  const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_SEND_FAILED_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_STREAM_RESET_EVENT};
  for (uint16_t type : events) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof(ev));
  }
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(static_cast<uint16_t>(localPort));
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(socket_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
    log::logf(log::Level::Error, "[RTC] sctp bind failed: %d", errno);
    return false;
  }
  // The address stays the same and just the port differs: the stack passes this address to
  // onSctpOutbound(), which reads it as the id.
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(static_cast<uint16_t>(remotePort));
  int rc = usrsctp_connect(socket_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote));
  if (rc < 0 && errno != EINPROGRESS) {
    log::logf(log::Level::Error, "[RTC] sctp connect failed: %d", errno);
    return false;
  }
  // A fixed path MTU: the stack cannot discover one through the layers below it.
  struct sctp_paddrparams path {};
  memcpy(&path.spp_address, &remote, sizeof(remote));
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kSctpMtu;
  if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof(path)) < 0)
    log::logf(log::Level::Warning, "[RTC] sctp path MTU not set: %d", errno);
  return true;
}

// mutex_ is held just for the check, inputMutex_ for the whole call. If close() sets closed_ right
// after the check, it still waits at inputMutex_ until usrsctp_conninput() returns. For the same
// reason close() must not be called from sendPacket, which can run inside that call.
void SctpTransport::receivePacket(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> input(inputMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_ || closed_) return;
  }
  usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0);
}

void SctpTransport::onOutbound(const void* data, size_t size) {
  // Called from inside usrsctp: only hand the packet on; the network delivers it later.
  auto bytes = static_cast<const uint8_t*>(data);
  sendPacket_(std::vector<uint8_t>(bytes, bytes + size));
}

void SctpTransport::onInbound(void* data, size_t size, uint16_t sid, uint32_t ppid, int flags) {
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  free(data);
  // Queued tasks hold a weak reference, so they do nothing once the transport is gone.
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  thread_->post([weak, bytes = std::move(bytes), sid, ppid, flags]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (flags & MSG_NOTIFICATION) {
      self->handleNotification(bytes);
      return;
    }
    std::vector<uint8_t> message;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->closed_) return;
      auto& partial = self->partial_[sid];
      // Three fragments of 100000 bytes show the limit: two are kept, the third would make 300000,
      // over 262144, so the buffer goes. If that fragment lacks MSG_EOR, the flag stays set and
      // swallows the rest up to the fragment that has it, which clears the flag and logs once.
      if (self->discarding_[sid] || partial.size() + bytes.size() > kMaxMessageSize) {
        // A message beyond the announced limit is dropped whole rather than buffered.
        self->discarding_[sid] = !(flags & MSG_EOR);
        self->partial_.erase(sid);
        if (flags & MSG_EOR)
          log::logf(log::Level::Warning, "[RTC] data channel message over %zu bytes dropped",
                    kMaxMessageSize);
        return;
      }
      partial.insert(partial.end(), bytes.begin(), bytes.end());
      if (!(flags & MSG_EOR)) return;
      message = std::move(partial);
      self->partial_.erase(sid);
    }
    // Called without the lock, so the observer may call send() or close() from here.
    if (auto o = self->observer_.lock()) o->onSctpMessage(sid, ppid, std::move(message));
  });
}

void SctpTransport::handleNotification(const std::vector<uint8_t>& data) {
  if (data.size() < 8) return;
  auto* n = reinterpret_cast<const union sctp_notification*>(data.data());
  auto observer = observer_.lock();
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(struct sctp_assoc_change)) return;
      const auto& ac = n->sn_assoc_change;
      if (ac.sac_state == SCTP_COMM_UP) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ready_ = true;
        }
        if (observer) observer->onSctpReady();
      } else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP ||
                 ac.sac_state == SCTP_CANT_STR_ASSOC) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ready_ = false;
        }
        // Also reached when the handshake fails, so onSctpClosed() can come without an earlier
        // onSctpReady().
        if (observer) observer->onSctpClosed();
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      if (observer) observer->onSctpSendReady();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(struct sctp_stream_reset_event)) return;
      const auto& ev = n->sn_strreset_event;
      // Notifications about this side's own resets, requested by resetStream(), are ignored.
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      // The fixed part is followed by 16-bit stream ids, so 4 bytes of list give a count of 2.
      size_t count = (std::min<size_t>(ev.strreset_length, data.size()) -
                      sizeof(struct sctp_stream_reset_event)) /
                     sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i)
        if (observer) observer->onSctpIncomingStreamReset(ev.strreset_stream_list[i]);
      break;
    }
    default:
      break;
  }
}

SctpTransport::SendResult SctpTransport::send(int sid, uint32_t ppid, bool ordered,
                                              int maxRetransmits, int maxLifetimeMs,
                                              const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_ || closed_ || !ready_) return SendResult::Error;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = static_cast<uint16_t>(sid);
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (!ordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  // A limit of 0 retransmissions means the message is sent once. When both limits are given the
  // retransmission count wins, and when both are negative delivery is fully reliable.
  if (maxRetransmits >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(maxRetransmits);
  } else if (maxLifetimeMs >= 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(maxLifetimeMs);
  }
  static const uint8_t kEmpty = 0;
  // SCTP cannot carry an empty message, so one zero byte stands in; the receiver knows it is empty
  // from the ppid, which the caller must choose accordingly.
  if (size == 0) data = &kEmpty, size = 1;
  ssize_t sent =
      usrsctp_sendv(socket_, data, size, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
  if (sent < 0)
    return errno == EWOULDBLOCK || errno == EAGAIN ? SendResult::Blocked : SendResult::Error;
  return SendResult::Ok;
}

// Resets the outgoing direction alone; the peer's direction ends when the peer resets its own
// stream. Does nothing while the association is not up.
void SctpTransport::resetStream(int sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_ || closed_ || !ready_) return;
  size_t len = sizeof(struct sctp_reset_streams) + sizeof(uint16_t);
  std::vector<uint8_t> buffer(len);
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buffer.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = static_cast<uint16_t>(sid);
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(len));
}

void SctpTransport::close() {
  struct socket* s = nullptr;
  {
    // Taking the socket out under the lock lets exactly one caller close it, and makes send() and
    // tasks already queued with message data stop at their checks.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ready_ = false;
    s = socket_;
    socket_ = nullptr;
    partial_.clear();
  }
  if (s) {
    std::lock_guard<std::mutex> input(inputMutex_);
    usrsctp_close(s);
    // Comes after the close, which may still send to this address.
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  }
}

bool SctpTransport::isReady() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

}  // namespace platform::rtc
