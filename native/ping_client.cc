/*
 * Probes each target in a cycle: send an echo, wait for a reply or a timeout, report the outcome,
 * pause for the interval and send again. Two one-shot timers per target drive the cycle, and
 * incoming packets are matched to a target by the address they echo. Nothing here takes a lock, so
 * calls from outside must not overlap the timer and read callbacks.
 */
#include "native/ping_client.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

#include "native/core_log.h"
#include "native/lastmile_address.h"

namespace {

// Large enough for any datagram a socket can hand over.
constexpr size_t kReceiveBufferBytes = 65507;

// For an object at 0x7f12a4c0 the identifier is 0xa4c0.
uint16_t lowBitsOfAddress(const void* object) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(object) & 0xffff);
}

std::string dottedText(uint32_t address) {
  in_addr value{};
  value.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &value, text, sizeof text) ? text : "";
}

}  // namespace

PingClient::PingClient(std::shared_ptr<TimerSource> timers,
                       std::unique_ptr<IcmpTransport> transport, ResultCallback callback,
                       int32_t intervalMs)
    : timers_(std::move(timers)),
      transport_(std::move(transport)),
      callback_(std::move(callback)),
      intervalMs_(intervalMs),
      identifier_(lowBitsOfAddress(this)) {
  // A transport that cannot open is dropped, and AddAddress then answers kNoSocket.
  if (transport_ && !transport_->open([this] { OnRead(); })) transport_.reset();
  // Replies carry the kernel's identifier where it replaces ours; comparing them with our own
  // would reject them as kNotOurs.
  if (transport_ && transport_->kernelIdentifier()) identifier_ = *transport_->kernelIdentifier();
}

PingClient::~PingClient() {
  if (transport_) {
    CoreLog(kCoreLogInfo, "[ping] pingclient release");
    // The transport goes first so that no read callback can look up a target while the targets are
    // being destroyed.
    transport_.reset();
  }
  targets_.clear();
}

int32_t PingClient::AddAddress(const std::string& address) {
  if (!IsDottedIPv4(address) && address.find(':') == std::string::npos) return kNotAnAddress;
  if (!transport_) return kNoSocket;
  // A target already probed keeps its timers: replacing an armed send timer would end its
  // probing for good.
  if (targetNamed(address) != nullptr) return kDone;
  CoreLog(kCoreLogInfo, "[ping] add ping address %s", address.c_str());
  auto target = std::make_unique<evhost>();
  target->address = address;
  // An IPv6 text, or a dotted one that inet_pton rejects, is kept with the value 0, which SendEcho
  // refuses to send to.
  if (inet_pton(AF_INET, address.c_str(), &target->addressValue) != 1) target->addressValue = 0;
  // The timers hold this reference. It stays valid when the vector grows, because the vector moves
  // only the owning pointers.
  evhost& added = *target;
  added.sendTimer = timers_->create_timer([this, &added] { SendEcho(added); }, 0, false);
  added.timeoutTimer = timers_->create_timer([this, &added] { OnTimeout(added); }, 0, false);
  targets_.push_back(std::move(target));
  SendEcho(added);
  return kDone;
}

int32_t PingClient::ClearAddresses() {
  targets_.clear();
  return kDone;
}

void PingClient::SendEcho(evhost& target) {
  if (!transport_) return;
  // The timeout may still be armed when the last echo ended in a message other than a reply; left
  // running, it would count against the new echo.
  target.timeoutTimer->stop();
  const int64_t now = timers_->now_ms();
  const EchoRequest echo = buildEchoRequest(identifier_, target.sequence, now, target.addressValue);
  // The echo is ICMP for IPv4: a target without an IPv4 address is never sent to.
  if (target.addressValue == 0 || transport_->sendTo(echo, target.addressValue) != echoLength_) {
    ++counters_.sendErrors;
    return;
  }
  ++counters_.echoesSent;
  if (target.echoesSent == 0) {
    const std::string destination = target.address + ":0";
    // For the 24-byte echo this logs 16 data bytes and 44 bytes with the IPv4 header.
    CoreLog(kCoreLogInfo, "[ping] %s %d(%d) bytes of data", destination.c_str(), echoLength_ - 8,
            echoLength_ + 20);
    target.firstSendMs = now;
  }
  target.lastSendMs = now;
  ++target.echoesSent;
  target.bytesSent += static_cast<uint64_t>(echoLength_);
  target.timeoutTimer->start(static_cast<uint64_t>(replyTimeoutMs_));
}

// Serves both an expired wait and an answer of another ICMP type, so either one is reported with
// the full timeout as its round trip.
void PingClient::OnTimeout(evhost& target) {
  ++target.losses;
  target.sendTimer->start(static_cast<uint64_t>(intervalMs_));
  ++target.sequence;
  report(target.address, kStatusLoss, replyTimeoutMs_);
}

// Last in every handler and with its own copy of the text: the callback may clear the targets.
void PingClient::report(std::string address, int32_t status, int32_t rttMs) {
  if (callback_) callback_(address, status, rttMs);
}

void PingClient::OnRead() {
  if (!transport_) return;
  // Taken before the packet is read and parsed, so that this work does not lengthen the measured
  // round trip.
  const int64_t now = timers_->now_ms();
  std::array<uint8_t, kReceiveBufferBytes> buffer;
  const ssize_t length = transport_->receive(buffer);
  if (length < 0) {
    ++counters_.receiveErrors;
    return;
  }
  ++counters_.packetsReceived;
  const auto packet = std::span<const uint8_t>(buffer.data(), static_cast<size_t>(length));
  const EchoReply reply = parseEchoReply(packet, transport_->replyLayout(), identifier_);
  switch (reply.verdict) {
    case EchoReplyVerdict::kTooShort:
      ++counters_.packetsTooShort;
      return;
    case EchoReplyVerdict::kNotOurs:
      ++counters_.packetsNotOurs;
      return;
    case EchoReplyVerdict::kCorrupt:
      ++counters_.packetsCorrupt;
      return;
    case EchoReplyVerdict::kOwnRequest:
      ++counters_.ownRequests;
      return;
    case EchoReplyVerdict::kReply:
    case EchoReplyVerdict::kNotReply:
      break;
  }
  // The lookup compares texts, so the echoed address is turned back into the form AddAddress
  // stored. A late reply for a target already cleared ends up in unknownTargets.
  evhost* target = targetNamed(NormalizeAddress(dottedText(reply.targetAddress)));
  if (target == nullptr) {
    ++counters_.unknownTargets;
    return;
  }
  if (reply.verdict == EchoReplyVerdict::kNotReply) {
    OnTimeout(*target);
    return;
  }
  onReply(*target, reply.sendTimeLow, now, packet.size());
}

void PingClient::onReply(evhost& target, uint32_t sendTimeLow, int64_t now, size_t length) {
  // Unsigned subtraction survives the wrap of the low 32 bits: sent at 0xfffffff0 and received at
  // 0x00000005 gives 21 ms.
  const uint32_t rtt = static_cast<uint32_t>(now) - sendTimeLow;
  if (target.replies == 0) target.firstReplyMs = now;
  target.lastReplyMs = now;
  ++target.replies;
  target.bytesReceived += length;
  if (rtt < target.rttMin) target.rttMin = rtt;
  if (rtt > target.rttMax) target.rttMax = rtt;
  target.rttSum += rtt;
  target.rttSquareSum += rtt * rtt;
  ++target.sequence;
  target.timeoutTimer->stop();
  // The next send is armed before the report, because the target may no longer exist once the
  // callback returns.
  target.sendTimer->start(static_cast<uint64_t>(intervalMs_));
  report(target.address, kStatusReply, static_cast<int32_t>(rtt));
}

// The pointer is valid only until the targets are cleared.
PingClient::evhost* PingClient::targetNamed(const std::string& address) {
  for (auto& target : targets_) {
    if (target->address == address) return target.get();
  }
  return nullptr;
}
