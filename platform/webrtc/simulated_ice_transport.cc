/*
 * Imitates ICE over the in-process loopback network, with ufrags serving as addresses. start()
 * attaches under the local ufrag and begins a timer chain of checks; answers to them move the
 * state to Connected and then Completed, and silence moves it to Disconnected and later Failed.
 * Datagrams come in through the network's callback, which answers checks directly and posts the
 * rest to thread_, where state changes and sink calls happen. mutex_ guards the shared fields and
 * is released before observers, the sink or the network's send are called. A generation number
 * retires the timers of earlier starts.
 */
#include "platform/webrtc/simulated_ice_transport.h"

#include <cstring>

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One length byte, then the text, so longer strings are cut to 255 bytes. "abcd" becomes 04
// followed by its four characters.
void putString(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(std::min<size_t>(s.size(), 255)));
  out.insert(out.end(), s.begin(), s.begin() + std::min<size_t>(s.size(), 255));
}

bool getString(const std::vector<uint8_t>& in, size_t& pos, std::string& s) {
  if (pos >= in.size()) return false;
  size_t n = in[pos++];
  // A length that runs past the end fails the read and leaves `s` untouched. An empty string is
  // valid and takes just its length byte.
  if (pos + n > in.size()) return false;
  s.assign(in.begin() + pos, in.begin() + pos + n);
  pos += n;
  return true;
}

// The first byte of a check and of its answer; both in STUN's range, which no layer above
// sends.
constexpr uint8_t kCheckRequest = 1;
constexpr uint8_t kCheckResponse = 2;
constexpr size_t kCheckHeader = 9;  // the kind and the sender's 64-bit time stamp

// Ten keep-alives fit into the silence that counts as a disconnect (5000 / 500), so a few lost
// ones do no harm.
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(500);
constexpr auto kDisconnectAfter = std::chrono::milliseconds(5000);

}  // namespace

std::shared_ptr<SimulatedIceTransport> SimulatedIceTransport::create(EngineThread* thread) {
  return std::shared_ptr<SimulatedIceTransport>(new SimulatedIceTransport(thread));
}

SimulatedIceTransport::SimulatedIceTransport(EngineThread* thread) : thread_(thread) {}

SimulatedIceTransport::~SimulatedIceTransport() { stop(); }

void SimulatedIceTransport::setAcceptAnyRemote(bool accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matters just while no remote ufrag is known: the first valid check then fixes the peer.
  acceptAny_ = accept;
}

void SimulatedIceTransport::setCheckTimeoutMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read again at each tick, so a change also applies to checking already in progress.
  checkTimeoutMs_ = ms;
}

void SimulatedIceTransport::start(const std::string& localUfrag, const std::string& localPwd,
                                  const std::string& remoteUfrag, const std::string& remotePwd) {
  std::unique_ptr<LoopbackNetwork::Attachment> old;
  uint64_t generation;
  bool attachFailed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == IceState::Closed) return;
    // Requires an attachment, so a start whose attach failed can be repeated with the same
    // arguments. With an unchanged local ufrag the attachment survives and only the remote side is
    // replaced.
    bool sameLocal = attachment_ && localUfrag == localUfrag_;
    bool same = sameLocal && remoteUfrag == remoteUfrag_ && remotePwd == remotePwd_ &&
                localPwd == localPwd_;
    if (same) return;
    localPwd_ = localPwd;
    remoteUfrag_ = remoteUfrag;
    remotePwd_ = remotePwd;
    if (!sameLocal) {
      old = std::move(attachment_);
      localUfrag_ = localUfrag;
    }
    // Timers already queued carry the old number and end at their next tick, so two check chains
    // never run side by side.
    generation = ++generation_;
    startedAt_ = std::chrono::steady_clock::now();
    responses_ = 0;
  }
  old.reset();  // outside the lock: detaching waits for a delivery in progress
  std::unique_ptr<LoopbackNetwork::Attachment> attachment;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!attachment_) {
      std::weak_ptr<SimulatedIceTransport> weak = weak_from_this();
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
  thread_->post([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) {
      // Must come before tick(), which returns at once in the Failed state; a restart after a
      // failure would otherwise send no checks.
      self->setState(IceState::Checking);
      self->tick(generation);
    }
  });
}

void SimulatedIceTransport::tick(uint64_t generation) {
  bool failed = false, disconnected = false;
  std::chrono::milliseconds next = kCheckInterval;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returning without rescheduling ends the chain. After Failed, it takes a new start() to
    // resume.
    if (generation != generation_ || state_ == IceState::Closed || state_ == IceState::Failed)
      return;
    auto now = std::chrono::steady_clock::now();
    if (state_ == IceState::Checking || state_ == IceState::New) {
      if (now - startedAt_ > std::chrono::milliseconds(checkTimeoutMs_)) failed = true;
    } else if (state_ == IceState::Connected || state_ == IceState::Completed) {
      next = kKeepAliveInterval;
      // lastHeard_ advances on answers to own checks and on valid requests from the peer, but not
      // on media.
      if (now - lastHeard_ > kDisconnectAfter) disconnected = true;
    } else if (state_ == IceState::Disconnected) {
      next = kCheckInterval;
      // The time-out is added to the disconnect time because both count from lastHeard_: with a
      // time-out of 10000 ms, failure comes after 15 seconds of silence.
      if (now - lastHeard_ > kDisconnectAfter + std::chrono::milliseconds(checkTimeoutMs_))
        failed = true;
    }
  }
  if (failed) {
    setState(IceState::Failed);
    return;
  }
  // Checks go on after a disconnect, so an answer can still bring the path back.
  if (disconnected) setState(IceState::Disconnected);
  sendCheck();
  thread_->postDelayed(next, [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
}

void SimulatedIceTransport::sendCheck() {
  std::string from, to;
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no peer known yet nothing is sent, but tick() keeps its timer running until the peer's
    // first check names one or the time-out passes.
    if (!attachment_ || remoteUfrag_.empty()) return;
    from = localUfrag_;
    to = remoteUfrag_;
    out.push_back(kCheckRequest);
    int64_t ts = steadyMicros();
    // Most significant byte first, the order in which onDatagram() puts the stamp together again.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    putString(out, localUfrag_);
    putString(out, remoteUfrag_);
    putString(out, remotePwd_);
    putString(out, attachment_->address());
  }
  LoopbackNetwork::instance().send(from, to, std::move(out));
}

void SimulatedIceTransport::onDatagram(const std::string& from, std::vector<uint8_t> datagram,
                                       int64_t arrivalMs) {
  if (datagram.empty()) return;
  // Handled before the sender is compared with remoteUfrag_, since a check may be what sets that
  // field. Anything else from an unknown sender is dropped.
  if (datagram[0] == kCheckRequest) {
    onCheck(from, datagram);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from != remoteUfrag_) return;
  }
  if (datagram[0] == kCheckResponse) {
    if (datagram.size() < kCheckHeader) return;
    int64_t ts = 0;
    for (size_t i = 1; i < kCheckHeader; ++i) ts = (ts << 8) | datagram[i];
    thread_->post([weak = weak_from_this(), ts] {
      if (auto self = weak.lock()) self->onCheckAnswered(ts);
    });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted on arrival, so this includes datagrams that deliver() later drops because of the
    // state. Checks and their answers aren't counted.
    counters_.bytesReceived += datagram.size();
    counters_.packetsReceived++;
  }
  thread_->post([weak = weak_from_this(), arrivalMs, data = std::move(datagram)]() mutable {
    if (auto self = weak.lock()) self->deliver(std::move(data), arrivalMs);
  });
}

void SimulatedIceTransport::onCheck(const std::string& from, const std::vector<uint8_t>& datagram) {
  size_t pos = kCheckHeader;
  std::string srcUfrag, dstUfrag, pwd, address;
  if (datagram.size() < kCheckHeader || !getString(datagram, pos, srcUfrag) ||
      !getString(datagram, pos, dstUfrag) || !getString(datagram, pos, pwd) ||
      !getString(datagram, pos, address))
    return;
  // Echoes the header with the sender's own time stamp, so the round trip is measured on one clock
  // and the answering side needs no record of it.
  std::vector<uint8_t> response(datagram.begin(), datagram.begin() + kCheckHeader);
  response[0] = kCheckResponse;
  std::string local;
  bool triggered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a peer that knows this side's password, and that this side expects, is answered.
    if (srcUfrag != from || dstUfrag != localUfrag_ || pwd != localPwd_) return;
    // Reached after the password has matched, so a wrong one can't claim the transport. Once set,
    // checks from other ufrags fail the next test.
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
}

void SimulatedIceTransport::onCheckAnswered(int64_t sentAtMicros) {
  IceState next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole milliseconds, rounded down: 1700 microseconds are stored as 1.
    counters_.rttMs = (steadyMicros() - sentAtMicros) / 1000;
    lastHeard_ = std::chrono::steady_clock::now();
    ++responses_;
    next = state_;
    // The first answer connects and triggers one more check below; the answer to that completes.
    // In Completed no extra check follows, so the exchange settles into keep-alives. A late answer
    // doesn't revive a Failed transport.
    if (state_ == IceState::Checking || state_ == IceState::Disconnected)
      next = IceState::Connected;
    else if (state_ == IceState::Connected && responses_ >= 2)
      next = IceState::Completed;
  }
  setState(next);
  // Confirm the pair at once rather than at the next keep-alive.
  if (next == IceState::Connected) sendCheck();
}

// The state is read when the task runs, not on arrival, so an answer handled in between can
// already have opened the path.
void SimulatedIceTransport::deliver(std::vector<uint8_t> datagram, int64_t arrivalMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A path that was lost for a while still hands on what arrives over it.
    if (state_ != IceState::Connected && state_ != IceState::Completed &&
        state_ != IceState::Disconnected)
      return;
  }
  // Read without the lock because setSink() replaces it on this same thread.
  if (sink_.onPacket) sink_.onPacket(std::move(datagram), arrivalMs);
}

bool SimulatedIceTransport::send(const uint8_t* data, size_t size) {
  std::string from, to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stricter than deliver(): while disconnected, incoming data is still passed up but nothing is
    // sent.
    if (!attachment_ || (state_ != IceState::Connected && state_ != IceState::Completed))
      return false;
    from = localUfrag_;
    to = remoteUfrag_;
    counters_.bytesSent += size;
    counters_.packetsSent++;
  }
  return LoopbackNetwork::instance().send(from, to, std::vector<uint8_t>(data, data + size));
}

void SimulatedIceTransport::stop() {
  // Declared outside the locked block so that it is destroyed after the lock is released.
  // Detaching waits for a running delivery, and that delivery may itself be waiting for mutex_.
  std::unique_ptr<LoopbackNetwork::Attachment> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == IceState::Closed) return;
    // Set directly rather than through setState(), so neither the observer nor the sink is told of
    // a stop.
    state_ = IceState::Closed;
    ++generation_;
    old = std::move(attachment_);
  }
}

void SimulatedIceTransport::setState(IceState state) {
  TransportState before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed is final: a task queued before stop() can't reopen the transport. Repeated states are
    // not reported again.
    if (state_ == state || state_ == IceState::Closed) return;
    before = transportStateOfIce(state_);
    state_ = state;
  }
  if (iceObserver_) iceObserver_(state);
  const TransportState after = transportStateOfIce(state);
  // Several ICE states can map to one transport state, so the sink hears of a change just when the
  // mapped value differs, and after the ICE observer.
  if (before != after && sink_.onState) sink_.onState(after);
}

void SimulatedIceTransport::setIceStateObserver(std::function<void(IceState)> observer) {
  // The swap runs on the thread that calls the observer, so it can't be replaced in the middle of
  // a call. The task refers to the parameter, so this relies on invoke() finishing before it
  // returns.
  thread_->invoke([this, &observer] { iceObserver_ = std::move(observer); });
}

void SimulatedIceTransport::setSink(Sink sink) {
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

IceState SimulatedIceTransport::iceState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

TransportState SimulatedIceTransport::state() const { return transportStateOfIce(iceState()); }

std::string SimulatedIceTransport::localAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty before a successful start() and after stop().
  return attachment_ ? attachment_->address() : "";
}

std::string SimulatedIceTransport::remoteAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // What the peer stated in its latest accepted check; empty until one arrives.
  return remoteAddress_;
}

IceCounters SimulatedIceTransport::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace platform::rtc
