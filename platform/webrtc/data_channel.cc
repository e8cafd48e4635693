/*
 * Application data goes from a channel to its controller, which looks up the stream, picks a
 * payload id and hands the bytes to SCTP or queues them while SCTP is blocked; incoming messages
 * come back through the controller and reach the delegate on the signaling thread. Packets are
 * dropped until start() has run, and channels wait in Connecting until onSctpReady(). The
 * controller owns its channels, while a channel holds the controller weakly. The controller may
 * call into a channel with its own mutex held, so channel code must call the controller only after
 * releasing the channel's mutex.
 */
#include "platform/webrtc/data_channel.h"

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

constexpr uint8_t kMsgOpen = 0x03;
constexpr uint8_t kMsgAck = 0x02;

// A negative limit means unset. The low bits choose the kind of reliability and the top bit marks
// unordered delivery: unordered with maxRetransmits 3 gives 0x81, ordered with no limit 0x00.
uint8_t channelType(const RTCDataChannelConfiguration& c) {
  uint8_t type = 0x00;
  if (c.maxRetransmits >= 0)
    type = 0x01;
  else if (c.maxPacketLifeTime >= 0)
    type = 0x02;
  if (!c.isOrdered) type |= 0x80;
  return type;
}

// High byte first, as onSctpMessage() reads it back: 5000 (0x1388) becomes 0x13, 0x88.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, uint16_t(x >> 16));
  put16(v, uint16_t(x));
}

}  // namespace

// ---- DataChannelImpl ----

DataChannelImpl::DataChannelImpl(std::shared_ptr<EngineContext> context,
                                 std::weak_ptr<DataChannelController> controller, std::string label,
                                 RTCDataChannelConfiguration config)
    : context_(std::move(context)),
      controller_(std::move(controller)),
      label_(std::move(label)),
      config_(std::move(config)) {}

// Gives -1 until the controller has assigned a stream.
int DataChannelImpl::channelId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sid_;
}

RTCDataChannelState DataChannelImpl::readyState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

uint64_t DataChannelImpl::bufferedAmount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_;
}

// A null or expired delegate makes later messages wait in undelivered_ again. Setting a live one
// releases the held messages in the order they came.
void DataChannelImpl::setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = delegate;
  hasDelegate_ = !delegate.expired();
  if (!hasDelegate_) return;
  // Posted under the lock: a message that the transport delivers meanwhile waits for it and is
  // posted after the held ones.
  for (auto& b : undelivered_) postDeliveryLocked(std::move(b));
  undelivered_.clear();
}

std::shared_ptr<RTCDataChannelDelegate> DataChannelImpl::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

// The state may change between this check and the send, so the controller checks again under its
// own lock. True means accepted, possibly only queued.
bool DataChannelImpl::sendData(const RTCDataBuffer& buffer) {
  if (readyState() != RTCDataChannelState::Open) return false;
  auto controller = controller_.lock();
  return controller && controller->send(this, buffer);
}

void DataChannelImpl::close() {
  if (auto controller = controller_.lock()) {
    controller->closeChannel(this);
  } else {
    // With the controller gone there is no stream left to reset, so the channel goes straight to
    // its final state.
    setState(RTCDataChannelState::Closed);
  }
}

void DataChannelImpl::setSid(int sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  sid_ = sid;
}

void DataChannelImpl::addBuffered(int64_t delta) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The sum is signed and stops at zero, so a decrease larger than the count cannot wrap: 100 with
  // a delta of -150 gives 0.
  buffered_ = uint64_t(std::max<int64_t>(0, int64_t(buffered_) + delta));
}

void DataChannelImpl::setState(RTCDataChannelState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed is final, and setting the current state again notifies nobody. Callers can therefore
    // set Closed on paths that may overlap.
    if (state_ == state || state_ == RTCDataChannelState::Closed) return;
    state_ = state;
  }
  // The task keeps the channel alive until it runs and looks up the delegate only then, so one
  // replaced in the meantime is not called. The delegate reads the state at that moment, which may
  // be later than the one that caused the call.
  context_->signaling.post([self = shared_from_this()] {
    if (auto d = self->delegate()) d->dataChannelDidChangeState(self);
  });
}

void DataChannelImpl::deliver(RTCDataBuffer buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasDelegate_) {
    undelivered_.push_back(std::move(buffer));
    return;
  }
  postDeliveryLocked(std::move(buffer));
}

void DataChannelImpl::postDeliveryLocked(RTCDataBuffer buffer) {
  context_->signaling.post([self = shared_from_this(), buffer = std::move(buffer)] {
    if (auto d = self->delegate()) d->dataChannelDidReceiveMessageWithBuffer(self, buffer);
  });
}

// ---- DataChannelController ----

DataChannelController::DataChannelController(std::shared_ptr<EngineContext> context,
                                             OpenedByRemote onRemoteOpened)
    : context_(std::move(context)), onRemoteOpened_(std::move(onRemoteOpened)) {}

DataChannelController::~DataChannelController() {
  // Still set only if close() never ran, since close() moves the pointer out.
  if (sctp_) sctp_->close();
}

std::shared_ptr<DataChannelImpl> DataChannelController::createChannel(
    const std::string& label, const RTCDataChannelConfiguration& config) {
  // The open message has a single reliability field, so only one of the two limits can be
  // expressed.
  if (config.maxRetransmits >= 0 && config.maxPacketLifeTime >= 0) return nullptr;
  // Both lengths travel as 16-bit fields in the open message.
  if (label.size() > 65535 || config.protocol.size() > 65535) return nullptr;
  auto channel = std::make_shared<DataChannelImpl>(context_, weak_from_this(), label, config);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  // Both sides agreed on this id beforehand, so the channel takes it at once and no open message
  // is sent. An id already in use is refused.
  if (config.isNegotiated && config.channelId >= 0) {
    if (bySid_.count(config.channelId)) return nullptr;
    channel->setSid(config.channelId);
    bySid_[config.channelId] = channel;
    if (ready_) channel->setState(RTCDataChannelState::Open);
    return channel;
  }
  if (ready_) {
    int sid = allocateSidLocked();
    if (sid < 0) return nullptr;
    channel->setSid(sid);
    bySid_[sid] = channel;
    sendOpenLocked(channel);
  } else {
    // The id depends on the client or server role, which start() sets, so the choice waits for
    // onSctpReady().
    unassigned_.push_back(channel);
  }
  return channel;
}

void DataChannelController::start(std::function<void(std::vector<uint8_t>)> sendPacket,
                                  bool isClient, int remotePort) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sctp_ || closed_) return;
    isClient_ = isClient;
    sctp_ = SctpTransport::create(&context_->worker, std::move(sendPacket), weak_from_this());
    sctp = sctp_;
  }
  // Called without the lock, so that observer methods, which take it, can run meanwhile. A remote
  // port of zero or less falls back to 5000.
  if (!sctp->start(5000, remotePort > 0 ? remotePort : 5000))
    log::write(log::Level::Error, "[RTC] data channel transport failed to start");
}

void DataChannelController::receivePacket(const std::vector<uint8_t>& packet) {
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy keeps the transport alive if close() runs at the same time, and the call below is
    // made unlocked because the observer methods lock mutex_.
    sctp = sctp_;
  }
  if (sctp) sctp->receivePacket(packet.data(), packet.size());
}

bool DataChannelController::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sctp_ != nullptr;
}

void DataChannelController::close() {
  std::shared_ptr<SctpTransport> sctp;
  std::vector<std::shared_ptr<DataChannelImpl>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    ready_ = false;
    // Everything is taken out under the lock and shut down after it is released. From here
    // sendLocked() finds no transport and refuses.
    sctp = std::move(sctp_);
    for (auto& [sid, c] : bySid_) channels.push_back(c);
    for (auto& c : unassigned_) channels.push_back(c);
    bySid_.clear();
    unassigned_.clear();
    queue_.clear();
  }
  if (sctp) sctp->close();
  for (auto& c : channels) c->setState(RTCDataChannelState::Closed);
}

// The client takes even ids and the server odd ones, so both can open channels at once without
// colliding. A client with 0 and 2 in use gets 4; -1 means that its half of the range is full.
int DataChannelController::allocateSidLocked() {
  for (int sid = isClient_ ? 0 : 1; sid < 1024; sid += 2)
    if (!bySid_.count(sid)) return sid;
  return -1;
}

// The channel must already have its id and be in bySid_. The message is a 12-byte header followed
// by label and protocol: label "chat" with no protocol makes 16 bytes.
void DataChannelController::sendOpenLocked(const std::shared_ptr<DataChannelImpl>& channel) {
  const auto& c = channel->config();
  std::vector<uint8_t> open;
  open.push_back(kMsgOpen);
  open.push_back(channelType(c));
  put16(open, 0);  // priority
  uint32_t reliability = 0;
  if (c.maxRetransmits >= 0) reliability = uint32_t(c.maxRetransmits);
  if (c.maxPacketLifeTime >= 0) reliability = uint32_t(c.maxPacketLifeTime);
  put32(open, reliability);
  std::string label = channel->label();
  put16(open, uint16_t(label.size()));
  put16(open, uint16_t(c.protocol.size()));
  open.insert(open.end(), label.begin(), label.end());
  open.insert(open.end(), c.protocol.begin(), c.protocol.end());
  int sid = channel->channelId();
  // Set before anything is sent, so that send() keeps data ordered until the acknowledgement
  // arrives.
  acknowledged_[sid] = false;
  sendLocked(Pending{sid, kPpidControl, true, -1, -1, std::move(open), channel});
  // Ordered data may follow the open message at once: it arrives after it.
  channel->setState(RTCDataChannelState::Open);
}

bool DataChannelController::send(DataChannelImpl* channel, const RTCDataBuffer& buffer) {
  if (buffer.data().size() > SctpTransport::kMaxMessageSize) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_ || closed_) return false;
  int sid = channel->channelId();
  auto it = bySid_.find(sid);
  // Comparing the pointer as well as the id stops a channel that was removed from sending on a
  // stream that now belongs to another.
  if (it == bySid_.end() || it->second.get() != channel) return false;
  const auto& c = channel->config();
  // Empty messages have payload ids of their own, by which the receiver recognizes them whatever
  // bytes came along.
  uint32_t ppid = buffer.isBinary() ? (buffer.data().empty() ? kPpidBinaryEmpty : kPpidBinary)
                                    : (buffer.data().empty() ? kPpidTextEmpty : kPpidText);
  // Until the peer acknowledged the open message, data goes ordered so it cannot overtake it.
  bool ordered = c.isOrdered;
  // Only channels opened from this side have an entry; the others use their configured order from
  // the start.
  if (auto a = acknowledged_.find(sid); a != acknowledged_.end() && !a->second) ordered = true;
  return sendLocked(Pending{sid, ppid, ordered, c.maxRetransmits, c.maxPacketLifeTime,
                            buffer.data(), it->second});
}

// True means sent or queued. Only queued bytes count towards bufferedAmount.
bool DataChannelController::sendLocked(Pending p) {
  if (!sctp_) return false;
  // Anything already waiting must go first, so a new message joins the end even if SCTP could take
  // it now.
  if (!queue_.empty()) {
    if (auto ch = p.channel.lock()) ch->addBuffered(int64_t(p.data.size()));
    queue_.push_back(std::move(p));
    return true;
  }
  auto result = sctp_->send(p.sid, p.ppid, p.ordered, p.maxRetransmits, p.maxLifetime,
                            p.data.data(), p.data.size());
  if (result == SctpTransport::SendResult::Ok) return true;
  if (result == SctpTransport::SendResult::Blocked) {
    if (auto ch = p.channel.lock()) ch->addBuffered(int64_t(p.data.size()));
    queue_.push_back(std::move(p));
    return true;
  }
  return false;
}

void DataChannelController::flushLocked() {
  while (!queue_.empty() && sctp_) {
    auto& p = queue_.front();
    auto result = sctp_->send(p.sid, p.ppid, p.ordered, p.maxRetransmits, p.maxLifetime,
                              p.data.data(), p.data.size());
    // The blocked message stays at the front with its data intact for the next onSctpSendReady().
    // Of three queued, if the second blocks, two remain in order.
    if (result == SctpTransport::SendResult::Blocked) return;
    if (auto ch = p.channel.lock()) ch->addBuffered(-int64_t(p.data.size()));
    queue_.pop_front();
  }
}

void DataChannelController::onSctpReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || ready_) return;
  ready_ = true;
  for (auto& [sid, c] : bySid_)
    if (c->config().isNegotiated) c->setState(RTCDataChannelState::Open);
  auto pending = std::move(unassigned_);
  unassigned_.clear();
  // Ids are given in order of creation, skipping negotiated ones: a client with 0 negotiated gives
  // the first two waiting channels 2 and 4.
  for (auto& c : pending) {
    int sid = allocateSidLocked();
    if (sid < 0) {
      c->setState(RTCDataChannelState::Closed);
      continue;
    }
    c->setSid(sid);
    bySid_[sid] = c;
    sendOpenLocked(c);
  }
}

void DataChannelController::onSctpMessage(int sid, uint32_t ppid, std::vector<uint8_t> data) {
  std::shared_ptr<DataChannelImpl> channel;
  std::shared_ptr<DataChannelImpl> opened;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    auto it = bySid_.find(sid);
    if (it != bySid_.end()) channel = it->second;
    if (ppid == kPpidControl) {
      if (data.empty()) return;
      if (data[0] == kMsgAck) {
        acknowledged_[sid] = true;
        return;
      }
      // 12 bytes is the fixed header, so the reads up to data[11] stay in bounds.
      if (data[0] != kMsgOpen || data.size() < 12) return;
      if (channel) {
        log::logf(log::Level::Warning, "[RTC] data channel open for a stream in use: %d", sid);
        return;
      }
      uint8_t type = data[1];
      uint32_t reliability = (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) |
                             (uint32_t(data[6]) << 8) | data[7];
      size_t labelLen = (size_t(data[8]) << 8) | data[9];
      size_t protoLen = (size_t(data[10]) << 8) | data[11];
      // Checked before label and protocol are copied. Each length is at most 65535, so the sum
      // cannot overflow.
      if (12 + labelLen + protoLen > data.size()) return;
      RTCDataChannelConfiguration config;
      config.isOrdered = !(type & 0x80);
      // The cap keeps a large value from turning negative as an int, which would read as no limit.
      if ((type & 0x7f) == 0x01)
        config.maxRetransmits = int(std::min<uint32_t>(reliability, 65535));
      if ((type & 0x7f) == 0x02)
        config.maxPacketLifeTime = int(std::min<uint32_t>(reliability, 65535));
      config.protocol.assign(data.begin() + 12 + labelLen, data.begin() + 12 + labelLen + protoLen);
      std::string label(data.begin() + 12, data.begin() + 12 + labelLen);
      opened = std::make_shared<DataChannelImpl>(context_, weak_from_this(), label, config);
      opened->setSid(sid);
      bySid_[sid] = opened;
      std::vector<uint8_t> ack{kMsgAck};
      sendLocked(Pending{sid, kPpidControl, true, -1, -1, std::move(ack), opened});
    }
  }
  // The lock is released by now, so the callback may use the controller. It gets the channel
  // before Open is set, which lets it install a delegate first; messages that come earlier are
  // held by deliver().
  if (opened) {
    if (onRemoteOpened_) onRemoteOpened_(opened);
    opened->setState(RTCDataChannelState::Open);
    return;
  }
  if (!channel || ppid == kPpidControl) return;
  bool binary = ppid == kPpidBinary || ppid == kPpidBinaryEmpty;
  if (ppid == kPpidTextEmpty || ppid == kPpidBinaryEmpty) data.clear();
  channel->deliver(RTCDataBuffer(std::move(data), binary));
}

void DataChannelController::closeChannel(DataChannelImpl* channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  int sid = channel->channelId();
  auto it = bySid_.find(sid);
  // Not on a stream: a channel still waiting for an id is closed at once, and one already removed
  // is left alone.
  if (it == bySid_.end() || it->second.get() != channel) {
    for (auto u = unassigned_.begin(); u != unassigned_.end(); ++u) {
      if (u->get() == channel) {
        (*u)->setState(RTCDataChannelState::Closed);
        unassigned_.erase(u);
        break;
      }
    }
    return;
  }
  if (channel->readyState() == RTCDataChannelState::Closing) return;
  channel->setState(RTCDataChannelState::Closing);
  if (sctp_ && ready_) {
    // The entry stays in bySid_ until the peer's reset arrives, so the id is not reused while the
    // stream is closing.
    sctp_->resetStream(sid);
  } else {
    channel->setState(RTCDataChannelState::Closed);
    bySid_.erase(it);
  }
}

// Ends a close from either side: if this side began it, the peer's reset completes it; otherwise
// this side answers with its own reset first. Erasing the entry frees the id.
void DataChannelController::onSctpIncomingStreamReset(int sid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bySid_.find(sid);
  if (it == bySid_.end()) return;
  auto channel = it->second;
  if (channel->readyState() != RTCDataChannelState::Closing && sctp_) {
    // The peer closed: close this side's stream as well.
    channel->setState(RTCDataChannelState::Closing);
    sctp_->resetStream(sid);
  }
  channel->setState(RTCDataChannelState::Closed);
  bySid_.erase(it);
  acknowledged_.erase(sid);
}

void DataChannelController::onSctpSendReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushLocked();
}

void DataChannelController::onSctpClosed() {
  std::vector<std::shared_ptr<DataChannelImpl>> channels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = false;
    // Collected under the lock and closed after it, once send() can no longer accept data for
    // them.
    for (auto& [sid, c] : bySid_) channels.push_back(c);
    bySid_.clear();
    queue_.clear();
  }
  for (auto& c : channels) c->setState(RTCDataChannelState::Closed);
}

}  // namespace platform::rtc
