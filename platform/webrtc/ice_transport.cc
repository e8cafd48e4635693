/*
 * Keeps one connection alive over the in-process loopback network. Starting attaches under the
 * local fragment and posts the first tick to the engine thread; each tick sends a check and
 * schedules the next, until the transport fails, closes or is restarted. Datagrams arrive on the
 * network's thread: requests are answered there, while responses and data are posted to the engine
 * thread, where setState and the callbacks run. One mutex guards the shared fields and is released
 * before callbacks and before detaching, since a delivery in progress may be waiting for it.
 */
#include "platform/webrtc/ice_transport.h"

#include <cstring>

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

// Monotonic, so a change of the wall clock cannot distort the round-trip time taken from two
// readings.
int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One length byte, then the bytes. The length must fit that byte, so a string of 300 bytes is
// written as its first 255.
void putString(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(std::min<size_t>(s.size(), 255)));
  out.insert(out.end(), s.begin(), s.begin() + std::min<size_t>(s.size(), 255));
}

// Reads what putString wrote and moves pos past it. False when the length byte or the bytes it
// promises lie beyond the end of the datagram.
bool getString(const std::vector<uint8_t>& in, size_t& pos, std::string& s) {
  if (pos >= in.size()) return false;
  size_t n = in[pos++];
  if (pos + n > in.size()) return false;
  s.assign(in.begin() + pos, in.begin() + pos + n);
  pos += n;
  return true;
}

constexpr auto kCheckInterval = std::chrono::milliseconds(50);
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(500);
// Ten keep-alive intervals, so a few lost checks do not disconnect.
constexpr auto kDisconnectAfter = std::chrono::milliseconds(5000);

}  // namespace

std::shared_ptr<IceTransport> IceTransport::create(EngineThread* thread, Callbacks callbacks) {
  return std::shared_ptr<IceTransport>(new IceTransport(thread, std::move(callbacks)));
}

IceTransport::IceTransport(EngineThread* thread, Callbacks callbacks)
    : thread_(thread), callbacks_(std::move(callbacks)) {}

IceTransport::~IceTransport() { stop(); }

void IceTransport::setAcceptAnyRemote(bool accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  acceptAny_ = accept;
}

// Read again at every tick, so a change also applies to checks already running.
void IceTransport::setCheckTimeoutMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkTimeoutMs_ = ms;
}

void IceTransport::start(const std::string& localUfrag, const std::string& localPwd,
                         const std::string& remoteUfrag, const std::string& remotePwd) {
  std::unique_ptr<LoopbackNetwork::Attachment> old;
  uint64_t generation;
  bool attachFailed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == IceState::Closed) return;
    // An attachment is required here, so the same call made again after a failed attach tries once
    // more instead of returning early.
    bool sameLocal = attachment_ && localUfrag == localUfrag_;
    bool same = sameLocal && remoteUfrag == remoteUfrag_ && remotePwd == remotePwd_ &&
                localPwd == localPwd_;
    if (same) return;
    localPwd_ = localPwd;
    remoteUfrag_ = remoteUfrag;
    remotePwd_ = remotePwd;
    // With an unchanged local fragment the attachment stays, and only the checks restart.
    if (!sameLocal) {
      old = std::move(attachment_);
      localUfrag_ = localUfrag;
    }
    // Ticks already queued carry the old number and end themselves, so two check loops never run
    // side by side.
    generation = ++generation_;
    startedAt_ = std::chrono::steady_clock::now();
    responses_ = 0;
  }
  old.reset();  // outside the lock: detaching waits for a delivery in progress
  std::unique_ptr<LoopbackNetwork::Attachment> attachment;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attachment_) {
      // The receiver holds a weak reference: the transport owns the attachment, and a strong one
      // would make a cycle that keeps both alive.
      std::weak_ptr<IceTransport> weak = weak_from_this();
      attachment = LoopbackNetwork::instance().attach(
          localUfrag_,
          [weak](const std::string& from, std::vector<uint8_t> datagram, int64_t arrivalMs) {
            if (auto self = weak.lock()) self->onDatagram(from, std::move(datagram), arrivalMs);
          });
      if (attachment)
        attachment_ = std::move(attachment);
      else
        attachFailed = true;
    }
  }
  if (attachFailed) {
    log::logf(log::Level::Error, "[RTC] ice: local ufrag already in use");
    thread_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->setState(IceState::Failed);
    });
    return;
  }
  // The state must be Checking before the first tick: on a restart after a failure, tick would see
  // Failed and stop.
  thread_->post([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) {
      self->setState(IceState::Checking);
      self->tick(generation);
    }
  });
}

// One step of the check loop. Silence is measured from lastHeard_, which accepted requests and
// responses refresh but data does not. With the default timeout of 10000 ms, a connected transport
// turns Disconnected after more than 5000 ms of silence and Failed after more than 15000 ms.
void IceTransport::tick(uint64_t generation) {
  bool failed = false, disconnected = false;
  std::chrono::milliseconds next = kCheckInterval;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || state_ == IceState::Closed || state_ == IceState::Failed)
      return;
    auto now = std::chrono::steady_clock::now();
    if (state_ == IceState::Checking || state_ == IceState::New) {
      if (now - startedAt_ > std::chrono::milliseconds(checkTimeoutMs_)) failed = true;
    } else if (state_ == IceState::Connected || state_ == IceState::Completed) {
      next = kKeepAliveInterval;
      if (now - lastHeard_ > kDisconnectAfter) disconnected = true;
    } else if (state_ == IceState::Disconnected) {
      next = kCheckInterval;
      if (now - lastHeard_ > kDisconnectAfter + std::chrono::milliseconds(checkTimeoutMs_))
        failed = true;
    }
  }
  if (failed) {
    setState(IceState::Failed);
    return;
  }
  if (disconnected) setState(IceState::Disconnected);
  sendCheck();
  thread_->postDelayed(next, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
}

// Sends nothing while the remote fragment is unknown, as on an endpoint that still waits for its
// first peer.
void IceTransport::sendCheck() {
  std::string from, to;
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attachment_ || remoteUfrag_.empty()) return;
    from = localUfrag_;
    to = remoteUfrag_;
    out.push_back(static_cast<uint8_t>(PacketKind::IceRequest));
    int64_t ts = steadyMicros();
    // Bytes 1 to 8 hold the send time, highest byte first. The peer returns them unchanged, so no
    // table of outstanding checks is needed.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    putString(out, localUfrag_);
    putString(out, remoteUfrag_);
    putString(out, remotePwd_);
    putString(out, attachment_->address());
  }
  LoopbackNetwork::instance().send(from, to, std::move(out));
}

// Called on the network's thread with the endpoint's delivery lock held.
void IceTransport::onDatagram(const std::string& from, std::vector<uint8_t> datagram,
                              int64_t arrivalMs) {
  if (datagram.empty()) return;
  auto kind = static_cast<PacketKind>(datagram[0]);
  if (kind == PacketKind::IceRequest) {
    // The strings start after the kind byte and the eight bytes of send time.
    size_t pos = 9;
    std::string srcUfrag, dstUfrag, pwd, address;
    if (datagram.size() < 9 || !getString(datagram, pos, srcUfrag) ||
        !getString(datagram, pos, dstUfrag) || !getString(datagram, pos, pwd) ||
        !getString(datagram, pos, address))
      return;
    // The answer is the first nine bytes of the request with the kind replaced, which gives the
    // sender its own time stamp back.
    std::vector<uint8_t> response(datagram.begin(), datagram.begin() + 9);
    response[0] = static_cast<uint8_t>(PacketKind::IceResponse);
    std::string local;
    bool triggered = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only a peer that knows this side's password, and that this side expects, is answered.
      if (srcUfrag != from || dstUfrag != localUfrag_ || pwd != localPwd_) return;
      // The first peer accepted becomes the remote; the next line then turns away others, even if
      // they know the password.
      if (remoteUfrag_.empty() && acceptAny_) remoteUfrag_ = from;
      if (from != remoteUfrag_) return;
      remoteAddress_ = address;
      local = localUfrag_;
      lastHeard_ = std::chrono::steady_clock::now();
      triggered = state_ == IceState::Checking || state_ == IceState::Disconnected;
    }
    LoopbackNetwork::instance().send(local, from, std::move(response));
    // A request from the peer proves the path: check it back at once instead of waiting for
    // the next paced check, so both sides connect within one round trip.
    if (triggered) {
      thread_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendCheck();
      });
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a restart with another remote, late datagrams from the former one end here.
    if (from != remoteUfrag_) return;
  }
  if (kind == PacketKind::IceResponse) {
    if (datagram.size() < 9) return;
    int64_t ts = 0;
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | datagram[i];
    thread_->post([weak = weak_from_this(), ts] {
      auto self = weak.lock();
      if (!self) return;
      IceState next;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // Both times come from this side's clock. A check stamped 5000000 and answered at 5042700
        // gives 42 ms.
        self->counters_.rttMs = (steadyMicros() - ts) / 1000;
        self->lastHeard_ = std::chrono::steady_clock::now();
        ++self->responses_;
        next = self->state_;
        // The first response makes Checking Connected and triggers another check; its response is
        // the second and makes the state Completed. In other states next stays as it was, and
        // setState ignores it.
        if (self->state_ == IceState::Checking || self->state_ == IceState::Disconnected)
          next = IceState::Connected;
        else if (self->state_ == IceState::Connected && self->responses_ >= 2)
          next = IceState::Completed;
      }
      self->setState(next);
      if (next == IceState::Connected) {
        // Confirm the pair at once rather than at the next keep-alive.
        self->sendCheck();
      }
    });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The kind byte is included, as in send: a payload of 1200 bytes counts as 1201 on both sides.
    // Checks and their responses are not counted.
    counters_.bytesReceived += datagram.size();
    counters_.packetsReceived++;
  }
  // The kind travels as an argument of its own, so the observer gets the payload alone.
  datagram.erase(datagram.begin());
  thread_->post([weak = weak_from_this(), kind, arrivalMs, data = std::move(datagram)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Tested when the task runs, not on arrival. Disconnected still delivers, although send
      // refuses in that state.
      if (self->state_ != IceState::Connected && self->state_ != IceState::Completed &&
          self->state_ != IceState::Disconnected)
        return;
    }
    if (self->callbacks_.onPacket) self->callbacks_.onPacket(kind, std::move(data), arrivalMs);
  });
}

// False when not connected or when the network knows no such remote. True does not promise
// arrival, since a datagram lost on the way also gives true. The counters rise before the network
// is asked.
bool IceTransport::send(PacketKind kind, const uint8_t* data, size_t size) {
  std::string from, to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attachment_ || (state_ != IceState::Connected && state_ != IceState::Completed))
      return false;
    from = localUfrag_;
    to = remoteUfrag_;
    counters_.bytesSent += size + 1;
    counters_.packetsSent++;
  }
  std::vector<uint8_t> out;
  out.reserve(size + 1);
  out.push_back(static_cast<uint8_t>(kind));
  out.insert(out.end(), data, data + size);
  return LoopbackNetwork::instance().send(from, to, std::move(out));
}

void IceTransport::stop() {
  // Declared outside the locked block so that detaching happens after the unlock: it waits for a
  // running delivery, which may itself need mutex_.
  std::unique_ptr<LoopbackNetwork::Attachment> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == IceState::Closed) return;
    // Set directly, not through setState, so the observer is not told of Closed.
    state_ = IceState::Closed;
    ++generation_;
    old = std::move(attachment_);
  }
}

// Repeated states are not reported, and Closed is final: a task that was queued before stop cannot
// reopen the transport. The observer runs without the lock, so it may call back into this object.
void IceTransport::setState(IceState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == state || state_ == IceState::Closed) return;
    state_ = state;
  }
  if (callbacks_.onState) callbacks_.onState(state);
}

IceState IceTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}
std::string IceTransport::localAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attachment_ ? attachment_->address() : "";
}
// The address the peer stated in its last accepted request; empty before the first one, and kept
// after stop.
std::string IceTransport::remoteAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteAddress_;
}
std::string IceTransport::localUfrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localUfrag_;
}
std::string IceTransport::remoteUfrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remoteUfrag_;
}
IceTransport::Counters IceTransport::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace platform::rtc
