/*
 * Negotiates a call by writing and reading session descriptions, and drives the transport, the
 * media session and the data channels from the outcome. Once both descriptions are applied and
 * signaling is stable, updateNegotiatedLocked starts the transport and configures media. Transport
 * events come back through weak callbacks set up in initialize(), which must run first; delegate
 * calls and completions are posted to context_->signaling. The connection's mutex guards the
 * negotiation state, and methods ending in Locked expect it held. Senders and transceivers have
 * their own mutexes, taken inside that one, so a sender's change callback must run with its own
 * mutex released.
 */
#include "platform/webrtc/peer_connection.h"

#include <algorithm>
#include <random>

#include "platform/log/log.h"
#include "platform/webrtc/dtls_certificate.h"
#include "platform/webrtc/ice_candidate.h"
#include "platform/webrtc/sdes_crypto.h"
#include "platform/webrtc/video_coding_channel.h"

namespace platform::rtc {
namespace {

// The legacy statistics' name of a candidate type.
std::string legacyCandidateType(const std::string& type) {
  // Other values read as prflx, among them the empty string that remoteCandidateType_ holds until
  // a first remote candidate is seen.
  if (type == "host") return "local";
  if (type == "srflx") return "stun";
  if (type == "relay") return "relay";
  return "prflx";
}

// Offers write these strings in their extmap lines, and extensionIds and the answer match the
// remote's lines against them, so a spelling that differs in one character turns the extension
// off.
constexpr const char* kUriAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr const char* kUriAbsSendTime =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr const char* kUriTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr const char* kUriServiceLevel = "urn:ietf:params:rtp-hdrext:qrtc_ext_sli";

// Inactive and Stopped share the default branch, since a session description has no direction word
// for a stopped transceiver.
const char* directionName(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::SendRecv:
      return "sendrecv";
    case RTCRtpTransceiverDirection::SendOnly:
      return "sendonly";
    case RTCRtpTransceiverDirection::RecvOnly:
      return "recvonly";
    default:
      return "inactive";
  }
}

RTCRtpTransceiverDirection directionFrom(bool send, bool recv) {
  if (send && recv) return RTCRtpTransceiverDirection::SendRecv;
  if (send) return RTCRtpTransceiverDirection::SendOnly;
  if (recv) return RTCRtpTransceiverDirection::RecvOnly;
  return RTCRtpTransceiverDirection::Inactive;
}

// Stopped counts as not sending here and as not receiving in hasRecv, so callers can pass the
// direction of a stopped transceiver without testing for it first.
bool hasSend(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::SendOnly;
}
bool hasRecv(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::RecvOnly;
}

// Gives the protocol word for an offer's m= line; an answer repeats the remote's word instead. For
// data channels Sdes and None give the same word, because in both modes SCTP runs without a DTLS
// layer below it.
std::string protocolFor(const std::string& kind, KeyExchange mode) {
  if (kind == "application") return mode == KeyExchange::Dtls ? "UDP/DTLS/SCTP" : "SCTP";
  switch (mode) {
    case KeyExchange::Dtls:
      return "UDP/TLS/RTP/SAVPF";
    case KeyExchange::Sdes:
      return "RTP/SAVPF";
    case KeyExchange::None:
      return "RTP/AVPF";
  }
  return "RTP/AVPF";
}

std::string upper(std::string text) {
  // toupper is undefined for negative arguments other than EOF, and char may be signed, hence the
  // cast.
  for (auto& ch : text) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Wider than carriesVideoCodec: VP8 is recognised here, so chooseCodec can still fall back on it.
bool isVideoCodecName(const std::string& name) {
  const std::string n = upper(name);
  return n == "H264" || n == "H265" || n == "H263" || n == "VP8";
}

bool isH264(const SdpCodec& c) { return upper(c.name) == "H264"; }

// The video codecs whose payload formats this engine writes and reads: H.264 only in
// fragmentation-unit mode, which is what its packetizer writes.
bool carriesVideoCodec(const SdpCodec& c) {
  const std::string n = upper(c.name);
  // H.264 without this parameter means packetization mode 0 by the payload format's definition, so
  // a missing parameter counts as not carried.
  if (n == "H264") return c.fmtp.find("packetization-mode=1") != std::string::npos;
  return n == "H265" || n == "H263";
}

// The media codec of a section this engine can send and receive: for video the first offered
// one whose payload format it carries, else any H.264 entry, else the first video codec that
// is only forwarded.
const SdpCodec* chooseCodec(const SdpMedia& m) {
  // Formats are walked in the order of the m= line, which is the order of preference. With VP8,
  // then H.264 without mode 1, then H.265, VP8 becomes the fallback, H.264 becomes anyH264, and
  // H.265 is returned at once. Without the H.265 entry the result is H.264, although VP8 came
  // first. For audio neither fallback is set, so a section without Opus gives null and the answer
  // rejects it.
  const SdpCodec* fallback = nullptr;
  const SdpCodec* anyH264 = nullptr;
  for (const auto& f : m.formats) {
    int pt = std::atoi(f.c_str());
    const SdpCodec* c = m.codec(pt);
    if (!c) continue;
    if (m.kind == "audio") {
      std::string n = c->name;
      for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (n == "opus") return c;
    } else if (m.kind == "video" && isVideoCodecName(c->name)) {
      if (carriesVideoCodec(*c)) return c;
      if (isH264(*c) && !anyH264) anyH264 = c;
      if (!fallback) fallback = c;
    }
  }
  return anyH264 ? anyH264 : fallback;
}

// What a video offer lists: H.264 first, then H.265 and H.263 with the same feedback, then
// retransmission for H.264 and FlexFEC.
std::vector<SdpCodec> offeredVideoCodecs() {
  const std::vector<std::string> feedback{"goog-remb", "transport-cc", "ccm fir", "nack",
                                          "nack pli"};
  // The rtx entry belongs to H.264 through "apt=96", so the two payload types have to change
  // together. H.265 and H.263 have no retransmission entry of their own.
  return {
      {96, "H264", 90000, 0,
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", feedback},
      {102, "H265", 90000, 0, "", feedback},
      {98, "H263", 90000, 0, "", feedback},
      {97, "rtx", 90000, 0, "apt=96", {}},
      {35, "flexfec-03", 90000, 0, "repair-window=10000000", {"goog-remb", "transport-cc"}},
  };
}

// An id of 0 stands for an extension that was not negotiated. This cannot clash with a real one,
// because RTP header extensions number their elements from 1.
RtpExtensionIds extensionIds(const SdpMedia& m) {
  RtpExtensionIds ids;
  ids.audioLevel = m.extmapId(kUriAudioLevel).value_or(0);
  ids.absSendTime = m.extmapId(kUriAbsSendTime).value_or(0);
  ids.transportSequence = m.extmapId(kUriTransportCc).value_or(0);
  ids.mid = m.extmapId(kUriMid).value_or(0);
  ids.serviceLevel = m.extmapId(kUriServiceLevel).value_or(0);
  return ids;
}

std::string makeId() { return randomIceString(12); }

}  // namespace

// ---- SenderImpl ----

SenderImpl::SenderImpl(std::string id, std::string kind, std::vector<std::string> streamIds)
    : id_(std::move(id)),
      kind_(std::move(kind)),
      streamIds_(std::move(streamIds)),
      ssrc_(randomSsrc()),
      rtx_(randomSsrc()),
      fec_(randomSsrc()) {
  // A sender starts with exactly one encoding, which carries its primary SSRC. setParameters keeps
  // that count, and setSsrcs keeps the encoding's SSRC equal to ssrc_.
  parameters_.transactionId = makeId();
  RTCRtpEncodingParameters e;
  e.ssrc = ssrc_;
  parameters_.encodings.push_back(e);
}

std::shared_ptr<RTCMediaStreamTrack> SenderImpl::track() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_;
}

// A track of the wrong kind is ignored and the current one stays; null is accepted and clears the
// sender. The callback is copied under the lock and called after it is released, because it takes
// the connection's mutex and then reads this sender's track and parameters, which lock mutex_
// again.
void SenderImpl::setTrack(std::shared_ptr<RTCMediaStreamTrack> track) {
  if (track && track->kind() != kind_) return;
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    track_ = std::move(track);
    onChange = onChange_;
  }
  if (onChange) onChange();
}

RTCRtpParameters SenderImpl::parameters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parameters_;
}

// Checks the whole input before changing anything, so a refusal leaves the old parameters in
// force. The number of encodings is fixed, and negative bitrate or frame rate limits are refused;
// an unset limit is accepted.
bool SenderImpl::setParameters(const RTCRtpParameters& parameters) {
  std::function<void()> onChange;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (parameters.encodings.size() != parameters_.encodings.size()) return false;
    for (const auto& e : parameters.encodings) {
      if (e.maxBitrateBps && *e.maxBitrateBps < 0) return false;
      if (e.maxFramerate && *e.maxFramerate < 0) return false;
    }
    // The SSRC is not the caller's to change: it is what the session description announces. The
    // current value is saved before the encodings are overwritten and put back afterwards.
    auto ssrc =
        parameters_.encodings.empty() ? std::optional<uint32_t>() : parameters_.encodings[0].ssrc;
    parameters_.encodings = parameters.encodings;
    if (!parameters_.encodings.empty()) parameters_.encodings[0].ssrc = ssrc;
    onChange = onChange_;
  }
  if (onChange) onChange();
  return true;
}

std::vector<std::string> SenderImpl::streamIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamIds_;
}
void SenderImpl::setStreamIds(std::vector<std::string> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamIds_ = std::move(ids);
}
uint32_t SenderImpl::ssrc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssrc_;
}
uint32_t SenderImpl::rtxSsrc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtx_;
}
uint32_t SenderImpl::fecSsrc() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fec_;
}
// Takes over the SSRCs of an applied local description. It does not call the change callback:
// applyLocalLocked calls it with the connection's mutex held, and the callback would try to take
// that mutex again.
void SenderImpl::setSsrcs(uint32_t ssrc, uint32_t rtx, uint32_t fec) {
  std::lock_guard<std::mutex> lock(mutex_);
  ssrc_ = ssrc;
  rtx_ = rtx;
  fec_ = fec;
  if (!parameters_.encodings.empty()) parameters_.encodings[0].ssrc = ssrc;
}
void SenderImpl::setOnChange(std::function<void()> onChange) {
  std::lock_guard<std::mutex> lock(mutex_);
  onChange_ = std::move(onChange);
}

// ---- TransceiverImpl ----

TransceiverImpl::TransceiverImpl(RTCRtpMediaType type, std::shared_ptr<SenderImpl> sender,
                                 std::shared_ptr<ReceiverImpl> receiver,
                                 RTCRtpTransceiverDirection direction)
    : type_(type),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      direction_(direction) {}

std::string TransceiverImpl::mid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mid_;
}
void TransceiverImpl::setMid(std::string mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  mid_ = std::move(mid);
}
bool TransceiverImpl::isStopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}
// The stored direction is what the application asked for, used for the next description. After a
// stop this reads Stopped whatever was stored, while direction_ itself stays as it was.
RTCRtpTransceiverDirection TransceiverImpl::direction() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_ ? RTCRtpTransceiverDirection::Stopped : direction_;
}
// Empty until a negotiation that covers this transceiver has completed. reconfigureMediaLocked
// skips transceivers in that condition, so media follows this value and not direction().
std::optional<RTCRtpTransceiverDirection> TransceiverImpl::currentDirection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}
void TransceiverImpl::setCurrentDirection(std::optional<RTCRtpTransceiverDirection> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = d;
}
// Changes only the wish; media keeps running by current_ until the next negotiation sets it.
// Stopped cannot be set this way, and callers that do not need the reason pass a null error.
bool TransceiverImpl::setDirection(RTCRtpTransceiverDirection direction, RTCError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || direction == RTCRtpTransceiverDirection::Stopped) {
    if (error) error->message = "Cannot set direction of a stopped transceiver.";
    return false;
  }
  direction_ = direction;
  return true;
}
// Stopping is final: no method here clears stopped_. It also replaces the current direction, so
// hasSend and hasRecv are false for both values from here on.
void TransceiverImpl::stopInternal() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  current_ = RTCRtpTransceiverDirection::Stopped;
}

// ---- PeerConnectionImpl ----

PeerConnectionImpl::PeerConnectionImpl(std::shared_ptr<EngineContext> context,
                                       RTCConfiguration configuration,
                                       RTCMediaConstraints constraints,
                                       std::weak_ptr<RTCPeerConnectionDelegate> delegate)
    : context_(std::move(context)),
      configuration_(std::move(configuration)),
      constraints_(std::move(constraints)),
      delegate_(std::move(delegate)),
      iceUfrag_(randomIceString(4)),
      icePwd_(randomIceString(24)),
      fingerprint_(context_->certificate() ? context_->certificate()->fingerprint()
                                           : randomFingerprint()),
      sdesKey_(randomSdesKey()),
      cname_(randomIceString(16)) {
  // The top bit is cleared so that the session id stays within the positive range of a signed
  // 64-bit number, as some readers of the SDP origin line store it. The id stays the same for the
  // connection's lifetime; sessionVersion_ is what grows with new descriptions.
  std::mt19937_64 r{std::random_device{}()};
  sessionId_ = r() & 0x7fffffffffffffffULL;
}

// The pointers are tested because they are set in initialize(), which may not have run on an
// object that is being destroyed.
PeerConnectionImpl::~PeerConnectionImpl() {
  if (transport_) transport_->stop();
  if (data_) data_->close();
  if (media_) media_->stop();
}

// Separate from the constructor because weak_from_this() yields an empty pointer until a
// shared_ptr owns the object. Callbacks built in the constructor would therefore lock nothing and
// drop their events.
void PeerConnectionImpl::initialize() {
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  data_ = std::make_shared<DataChannelController>(
      context_, [weak](std::shared_ptr<DataChannelImpl> channel) {
        auto self = weak.lock();
        if (!self) return;
        self->postToDelegate([channel](RTCPeerConnectionDelegate& d, const PC& pc) {
          d.peerConnectionDidOpenDataChannel(pc, channel);
        });
      });
  media_ = std::make_shared<MediaSession>(context_);
  std::weak_ptr<MediaSession> weakMedia = media_;
  std::weak_ptr<DataChannelController> weakData = data_;
  ConnectionTransport::Observer observer;
  // Each observer callback locks a weak pointer, so an event that arrives after the connection is
  // gone does nothing. Strong pointers here would form a cycle, since the connection owns the
  // transport that keeps these callbacks.
  observer.onIceState = [weak](IceState s) {
    if (auto self = weak.lock()) self->onIceState(s);
  };
  observer.onSecurityFailed = [weak] {
    if (auto self = weak.lock()) self->onSecurityFailed();
  };
  observer.onMediaReady = [weak] {
    if (auto self = weak.lock()) self->onMediaReady();
  };
  observer.onDataReady = [weak] {
    if (auto self = weak.lock()) self->onDataReady();
  };
  // Packets go straight to the media session or the data controller without passing through the
  // connection, so receiving media does not wait for the connection's mutex while a description is
  // being applied.
  observer.onMediaPacket = [weakMedia](std::vector<uint8_t> packet, int64_t arrivalMs) {
    if (auto media = weakMedia.lock()) media->onPacket(packet, arrivalMs);
  };
  observer.onDataPacket = [weakData](std::vector<uint8_t> packet) {
    if (auto data = weakData.lock()) data->receivePacket(packet);
  };
  transport_ = ConnectionTransport::create(context_, std::move(observer));
  transport_->setCheckTimeoutMs(configuration_.iceCheckTimeoutMs());
}

// Takes no lock, and looks up both the connection and its delegate only when the posted task runs.
// A call still queued when either has gone is dropped without notice. The connection is passed on
// as a strong pointer, so it stays alive for the length of the delegate call.
void PeerConnectionImpl::postToDelegate(
    std::function<void(RTCPeerConnectionDelegate&, const PC&)> call) {
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  context_->signaling.post([weak, call = std::move(call)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto d = self->delegate_.lock()) call(*d, self);
  });
}

std::shared_ptr<RTCSessionDescription> PeerConnectionImpl::localDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_;
}
std::shared_ptr<RTCSessionDescription> PeerConnectionImpl::remoteDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return remote_;
}
RTCSignalingState PeerConnectionImpl::signalingState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaling_;
}
RTCIceConnectionState PeerConnectionImpl::iceConnectionState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ice_;
}
RTCPeerConnectionState PeerConnectionImpl::connectionState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}
RTCIceGatheringState PeerConnectionImpl::iceGatheringState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gathering_;
}

// Leaves out stopped transceivers, as receivers() does, whereas transceivers() returns the stopped
// ones too. The transceiver's mutex is taken here inside the connection's, the order the rest of
// this code follows.
std::vector<std::shared_ptr<RTCRtpSender>> PeerConnectionImpl::senders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<RTCRtpSender>> out;
  for (auto& t : transceivers_)
    if (!t->isStopped()) out.push_back(t->sender());
  return out;
}
std::vector<std::shared_ptr<RTCRtpReceiver>> PeerConnectionImpl::receivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<RTCRtpReceiver>> out;
  for (auto& t : transceivers_)
    if (!t->isStopped()) out.push_back(t->receiver());
  return out;
}
std::vector<std::shared_ptr<RTCRtpTransceiver>> PeerConnectionImpl::transceivers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {transceivers_.begin(), transceivers_.end()};
}

// Builds a transceiver with its sender, a receiver and a placeholder remote track of the right
// kind, and appends it to the list. The remote track exists from the start, so a receiver has one
// before anything is negotiated. The mid stays empty until a description is applied, which is how
// the offer recognises new transceivers.
std::shared_ptr<TransceiverImpl> PeerConnectionImpl::newTransceiverLocked(
    RTCRtpMediaType type, RTCRtpTransceiverDirection direction, std::vector<std::string> streamIds,
    std::shared_ptr<RTCMediaStreamTrack> track) {
  bool video = type == RTCRtpMediaType::Video;
  auto sender =
      std::make_shared<SenderImpl>(makeId(), video ? "video" : "audio", std::move(streamIds));
  sender->cname = cname_;
  std::shared_ptr<RTCMediaStreamTrack> remoteTrack;
  std::string remoteId = makeId();
  if (video)
    remoteTrack = std::make_shared<VideoTrackImpl>(remoteId, nullptr);
  else
    remoteTrack = std::make_shared<AudioTrackImpl>(remoteId, nullptr);
  auto receiver = std::make_shared<ReceiverImpl>(makeId(), remoteTrack);
  auto t = std::make_shared<TransceiverImpl>(type, sender, receiver, direction);
  // This must come before setOnChange: the callback locks the connection's mutex, which the caller
  // already holds, and a std::mutex cannot be locked twice by one thread.
  if (track) sender->setTrack(track);
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  // The transceiver owns the sender and the sender owns this callback, so a strong pointer to the
  // transceiver would keep all three alive forever.
  std::weak_ptr<TransceiverImpl> weakT = t;
  sender->setOnChange([weak, weakT] {
    auto self = weak.lock();
    auto tr = weakT.lock();
    if (!self || !tr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A change of track or parameters on a negotiated sender reaches the media session from here
    // without a new offer. Before the first negotiation this does nothing, because a description
    // is still missing.
    if (!self->closed_) self->reconfigureMediaLocked();
  });
  transceivers_.push_back(t);
  return t;
}

// Returns null for a null track, a closed connection, or a track that one of the senders already
// carries. Otherwise it takes a free transceiver or makes a new one, attaches the track and asks
// the application to negotiate.
std::shared_ptr<RTCRtpSender> PeerConnectionImpl::addTrack(
    std::shared_ptr<RTCMediaStreamTrack> track, const std::vector<std::string>& streamIds) {
  if (!track) return nullptr;
  bool shouldNegotiate = false;
  std::shared_ptr<RTCRtpSender> result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    for (auto& t : transceivers_)
      if (t->sender()->track() == track) return nullptr;
    auto type = track->kind() == "video" ? RTCRtpMediaType::Video : RTCRtpMediaType::Audio;
    // Reuse a transceiver of the kind that never sent.
    for (auto& t : transceivers_) {
      // The transceiver must have come from a remote offer, hold no track and not be set to send.
      // Adding sending to it turns RecvOnly into SendRecv and Inactive into SendOnly, so the
      // answer can use the section the peer already offered instead of needing a new one.
      if (t->mediaType() == type && !t->isStopped() && !t->sender()->track() &&
          t->createdByRemote && !hasSend(t->direction())) {
        t->senderImpl()->setStreamIds(streamIds);
        t->setDirection(hasRecv(t->direction()) ? RTCRtpTransceiverDirection::SendRecv
                                                : RTCRtpTransceiverDirection::SendOnly,
                        nullptr);
        result = t->sender();
        break;
      }
    }
    if (!result)
      result = newTransceiverLocked(type, RTCRtpTransceiverDirection::SendRecv, streamIds, nullptr)
                   ->sender();
    shouldNegotiate = true;
  }
  // Done after the block has released the mutex, because setTrack calls the sender's change
  // callback, which locks it.
  result->setTrack(track);
  if (shouldNegotiate)
    postToDelegate(
        [](RTCPeerConnectionDelegate& d, const PC& pc) { d.peerConnectionShouldNegotiate(pc); });
  return result;
}

// Makes a new transceiver on each call, even for a kind and stream id used before, and leaves its
// sender without a track. The caller sets the track later through the sender.
std::shared_ptr<RTCRtpSender> PeerConnectionImpl::senderWithKind(const std::string& kind,
                                                                 const std::string& streamId) {
  if (kind != "audio" && kind != "video") return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  return newTransceiverLocked(kind == "video" ? RTCRtpMediaType::Video : RTCRtpMediaType::Audio,
                              RTCRtpTransceiverDirection::SendRecv, {streamId}, nullptr)
      ->sender();
}

// Stops sending but keeps the transceiver, so its section keeps its place and mid in later
// descriptions. SendRecv becomes RecvOnly and SendOnly becomes Inactive. A sender that is not from
// this connection gives false.
bool PeerConnectionImpl::removeTrack(const std::shared_ptr<RTCRtpSender>& sender) {
  std::shared_ptr<TransceiverImpl> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    for (auto& t : transceivers_)
      if (t->sender() == sender) found = t;
    if (!found) return false;
    auto d = found->direction();
    found->setDirection(
        hasRecv(d) ? RTCRtpTransceiverDirection::RecvOnly : RTCRtpTransceiverDirection::Inactive,
        nullptr);
  }
  // With the track cleared, reconfigureMediaLocked leaves this sender out right away, without
  // waiting for the new negotiation. It runs outside the lock for the same reason as in addTrack.
  found->sender()->setTrack(nullptr);
  postToDelegate(
      [](RTCPeerConnectionDelegate& d, const PC& pc) { d.peerConnectionShouldNegotiate(pc); });
  return true;
}

std::shared_ptr<RTCRtpTransceiver> PeerConnectionImpl::addTransceiverWithTrack(
    std::shared_ptr<RTCMediaStreamTrack> track, const RTCRtpTransceiverInit& init) {
  if (!track) return nullptr;
  std::shared_ptr<TransceiverImpl> t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    t = newTransceiverLocked(
        track->kind() == "video" ? RTCRtpMediaType::Video : RTCRtpMediaType::Audio, init.direction,
        init.streamIds, nullptr);
  }
  // The track is attached after the lock is released, since by now the change callback is
  // installed and would lock the mutex again. For the same reason newTransceiverLocked was given a
  // null track.
  t->sender()->setTrack(track);
  postToDelegate(
      [](RTCPeerConnectionDelegate& d, const PC& pc) { d.peerConnectionShouldNegotiate(pc); });
  return t;
}

std::shared_ptr<RTCRtpTransceiver> PeerConnectionImpl::addTransceiverOfType(
    RTCRtpMediaType mediaType, const RTCRtpTransceiverInit& init) {
  if (mediaType != RTCRtpMediaType::Audio && mediaType != RTCRtpMediaType::Video) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return nullptr;
  return newTransceiverLocked(mediaType, init.direction, init.streamIds, nullptr);
}

std::shared_ptr<RTCDataChannel> PeerConnectionImpl::dataChannelForLabel(
    const std::string& label, const RTCDataChannelConfiguration& configuration) {
  std::shared_ptr<DataChannelController> data;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return nullptr;
    // The data channels share one application section, so only the request that first brings it in
    // asks for negotiation. If an offer constraint has already set wantData_, or a channel was
    // requested earlier, the new channel needs no further offer.
    first = !wantData_;
    wantData_ = true;
    data = data_;
  }
  auto channel = data->createChannel(label, configuration);
  if (channel && first)
    postToDelegate(
        [](RTCPeerConnectionDelegate& d, const PC& pc) { d.peerConnectionShouldNegotiate(pc); });
  return channel;
}

// The factory option that disables encryption outranks the constraint, and a constraint that is
// absent leaves DTLS in place. This is the mode for offers; an answer adapts it to what the remote
// described.
KeyExchange PeerConnectionImpl::keyExchangeLocked() const {
  if (context_->options().disableEncryption) return KeyExchange::None;
  if (constraints_.isFalse(kRTCMediaConstraintsDtlsSrtpKeyAgreement)) return KeyExchange::Sdes;
  return KeyExchange::Dtls;
}

// Writes the section of one transceiver, as an offer when `remote` is null and otherwise as the
// answer to that remote section. An offer lists what this side can do, while an answer keeps only
// what both sides have. Port 0 marks a section that is rejected or stopped. For a transceiver
// without a mid the caller fills the mid in afterwards.
SdpMedia PeerConnectionImpl::mediaSectionLocked(const std::shared_ptr<TransceiverImpl>& t,
                                                KeyExchange mode, const std::string& setup,
                                                const SdpMedia* remote) const {
  SdpMedia m;
  bool video = t->mediaType() == RTCRtpMediaType::Video;
  m.kind = video ? "video" : "audio";
  m.protocol = remote ? remote->protocol : protocolFor(m.kind, mode);
  m.mid = t->mid();
  m.iceUfrag = iceUfrag_;
  m.icePwd = icePwd_;
  m.iceOptions = "trickle";
  // Sections are bundled on one transport, so the same candidates, credentials and key material
  // are repeated in each of them.
  for (const auto& candidate : localCandidates_)
    m.candidates.push_back(hostCandidateLine(candidate));
  if (mode == KeyExchange::Dtls) {
    m.fingerprint = fingerprint_;
    m.setup = setup;
  }
  if (mode == KeyExchange::Sdes)
    m.cryptos.push_back("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesKey_);
  m.rtcpMux = true;
  m.rtcpRsize = true;
  auto direction = t->direction();
  // The section of a stopped transceiver is still written, with port 0, because sections may not
  // disappear from later descriptions or change their order.
  if (t->isStopped()) {
    m.port = 0;
    direction = RTCRtpTransceiverDirection::Inactive;
  }
  if (remote) {
    // Answer: the remote's payload types and extension ids, for what this engine supports.
    bool send = hasSend(direction) && remote->receives();
    // Directions are seen from each side: this side may send only if the remote receives, and the
    // reverse. If the transceiver is SendRecv and the remote says sendonly, send is false and recv
    // is true, and the answer says recvonly.
    bool recv = hasRecv(direction) && remote->sends();
    direction = directionFrom(send, recv);
    const SdpCodec* chosen = chooseCodec(*remote);
    if (!chosen || remote->rejected()) {
      m.port = 0;
      direction = RTCRtpTransceiverDirection::Inactive;
      // A rejected section repeats the remote's formats because an m= line must name at least one
      // format even when its port is 0.
      for (const auto& f : remote->formats) m.formats.push_back(f);
    } else {
      m.codecs.push_back(*chosen);
      m.formats.push_back(std::to_string(chosen->payloadType));
      for (const auto& c : remote->codecs) {
        std::string n = c.name;
        for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // Retransmission is kept only when it protects the chosen codec: with payload type 96
        // chosen, the entry whose fmtp is "apt=96" stays, and one for another payload type is
        // dropped. FlexFEC names no codec and stays whenever it was offered.
        bool rtx = n == "rtx" && c.fmtp == "apt=" + std::to_string(chosen->payloadType);
        bool fec = n == "flexfec-03";
        if (rtx || fec) {
          m.codecs.push_back(c);
          m.formats.push_back(std::to_string(c.payloadType));
        }
      }
    }
    for (const auto& [id, uri] : remote->extmaps) {
      // An extmap value may have attributes after the URI, separated by a space. They are cut off
      // for the comparison only; the answer repeats the id and the full value as the remote wrote
      // them. When there is no space, find returns npos and substr takes the whole string.
      std::string u = uri.substr(0, uri.find(' '));
      if (u == kUriAudioLevel || u == kUriAbsSendTime || u == kUriTransportCc || u == kUriMid ||
          u == kUriServiceLevel)
        m.extmaps.emplace_back(id, uri);
    }
  } else if (video) {
    m.codecs = offeredVideoCodecs();
    for (const auto& c : m.codecs) m.formats.push_back(std::to_string(c.payloadType));
    // The codec of the engine's encoder pair leads, so that an answerer takes it.
    std::stable_partition(m.formats.begin(), m.formats.end(), [&](const std::string& f) {
      const SdpCodec* c = m.codec(std::atoi(f.c_str()));
      return c && supportsCodec(context_->videoEncoders->supportedCodecs(), c->name);
    });
    m.extmaps = {{2, kUriAbsSendTime}, {3, kUriTransportCc}, {4, kUriMid}, {8, kUriServiceLevel}};
  } else {
    // Opus is written with 48000 Hz and two channels for mono as well, as its RTP payload format
    // demands; the channel count actually used is negotiated in the fmtp parameters.
    SdpCodec opus{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {"transport-cc"}};
    m.codecs = {opus};
    m.formats = {"111"};
    m.extmaps = {{1, kUriAudioLevel}, {2, kUriAbsSendTime}, {3, kUriTransportCc}, {4, kUriMid}};
  }
  m.direction = directionName(direction);
  auto sender = t->senderImpl();
  auto track = sender->track();
  // SSRCs and the stream id are announced only for a section that will really send. The direction
  // tested here is the one narrowed by the remote, so an answer to a remote that does not receive
  // announces none, even with a track attached.
  if (track && hasSend(direction) && m.port != 0) {
    auto ids = sender->streamIds();
    // A dash means that the track belongs to no stream, and applyRemoteLocked reads it the same
    // way. Of several stream ids only the first is written in the section.
    std::string stream = ids.empty() ? "-" : ids[0];
    m.msid = stream + " " + track->trackId();
    auto addSsrc = [&](uint32_t ssrc) {
      m.ssrcs.push_back(SdpSsrc{ssrc,
                                {{"cname", cname_},
                                 {"msid", stream + " " + track->trackId()},
                                 {"mslabel", stream},
                                 {"label", track->trackId()}}});
    };
    if (video) {
      bool withRtx = m.codecByName("rtx") != nullptr;
      bool withFec = m.codecByName("flexfec-03") != nullptr;
      // The primary SSRC comes first in each group and the repair SSRC second. applyLocalLocked
      // reads the second entry back by its position, so the order matters on this side too.
      if (withRtx) m.ssrcGroups.push_back(SdpSsrcGroup{"FID", {sender->ssrc(), sender->rtxSsrc()}});
      if (withFec)
        m.ssrcGroups.push_back(SdpSsrcGroup{"FEC-FR", {sender->ssrc(), sender->fecSsrc()}});
      addSsrc(sender->ssrc());
      if (withRtx) addSsrc(sender->rtxSsrc());
      if (withFec) addSsrc(sender->fecSsrc());
    } else {
      addSsrc(sender->ssrc());
    }
  }
  return m;
}

// Writes the data channel section for an offer or, with `remote` set, for an answer. Its mid is
// dataMid_, which is empty until a description with such a section is applied; until then
// offerForConstraints overwrites it with the provisional one.
SdpMedia PeerConnectionImpl::applicationSectionLocked(KeyExchange mode, const std::string& setup,
                                                      const SdpMedia* remote) const {
  SdpMedia m;
  m.kind = "application";
  m.protocol = remote ? remote->protocol : protocolFor("application", mode);
  m.formats = {"webrtc-datachannel"};
  m.mid = dataMid_;
  m.iceUfrag = iceUfrag_;
  m.icePwd = icePwd_;
  m.iceOptions = "trickle";
  for (const auto& candidate : localCandidates_)
    m.candidates.push_back(hostCandidateLine(candidate));
  if (mode == KeyExchange::Dtls) {
    m.fingerprint = fingerprint_;
    m.setup = setup;
  }
  if (mode == KeyExchange::Sdes)
    m.cryptos.push_back("0 AES_CM_128_HMAC_SHA1_80 inline:" + sdesKey_);
  // The SCTP port announced here matches the 5000 that onDataReady assumes for a peer that states
  // no port. The message size limit of 262144 bytes is 256 KiB.
  m.sctpPort = 5000;
  m.maxMessageSize = 262144;
  // A section the remote has rejected is still answered, also with port 0, so that the answer
  // keeps one section for each section of the offer.
  if (remote && remote->rejected()) m.port = 0;
  return m;
}

// Translates the old "offer to receive" constraints into transceiver directions. True makes sure
// that something of the kind receives, false removes receiving from all transceivers of the kind,
// and an absent constraint changes nothing. The changes stay on the transceivers and so also
// affect later offers.
void PeerConnectionImpl::applyLegacyOfferConstraintsLocked(const RTCMediaConstraints& c) {
  for (auto [name, type] :
       {std::pair{kRTCMediaConstraintsOfferToReceiveAudio, RTCRtpMediaType::Audio},
        std::pair{kRTCMediaConstraintsOfferToReceiveVideo, RTCRtpMediaType::Video}}) {
    if (c.isTrue(name)) {
      bool receiving = false;
      for (auto& t : transceivers_)
        if (t->mediaType() == type && !t->isStopped() && hasRecv(t->direction())) receiving = true;
      // If a transceiver of the kind already receives, nothing is added, so repeated offers with
      // the same constraint do not pile up sections. An inactive transceiver is not revived; a new
      // one is made beside it.
      if (!receiving) {
        // First a transceiver of the kind that only sends, else a new receive-only one.
        bool upgraded = false;
        for (auto& t : transceivers_) {
          if (t->mediaType() == type && !t->isStopped() &&
              t->direction() == RTCRtpTransceiverDirection::SendOnly) {
            t->setDirection(RTCRtpTransceiverDirection::SendRecv, nullptr);
            upgraded = true;
            break;
          }
        }
        if (!upgraded)
          newTransceiverLocked(type, RTCRtpTransceiverDirection::RecvOnly, {}, nullptr);
      }
    } else if (c.isFalse(name)) {
      // Sending is left as it is: SendRecv becomes SendOnly and RecvOnly becomes Inactive.
      for (auto& t : transceivers_) {
        if (t->mediaType() != type || t->isStopped()) continue;
        if (t->direction() == RTCRtpTransceiverDirection::SendRecv)
          t->setDirection(RTCRtpTransceiverDirection::SendOnly, nullptr);
        else if (t->direction() == RTCRtpTransceiverDirection::RecvOnly)
          t->setDirection(RTCRtpTransceiverDirection::Inactive, nullptr);
      }
    }
  }
  if (c.isTrue(kRTCMediaConstraintsData)) wantData_ = true;
}

// Builds the offer under the mutex and posts the completion after releasing it. Signaling state
// does not change here, only when the offer is applied. What does persist is the higher session
// version, the provisional mids and the directions changed by the constraints.
void PeerConnectionImpl::offerForConstraints(const RTCMediaConstraints& constraints,
                                             SdpCompletion completion) {
  std::shared_ptr<RTCSessionDescription> result;
  std::optional<RTCError> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      error = RTCError{"CreateOffer failed because the session was shut down"};
    } else if (auto injected = context_->takeFailure(RTCPeerConnectionOperation::Offer)) {
      error = RTCError{*injected};
    } else {
      // Candidates have to be gathered before sections are written, because each section lists
      // them.
      gatherLocked();
      applyLegacyOfferConstraintsLocked(constraints);
      KeyExchange mode = keyExchangeLocked();
      SdpSession s;
      s.origin = "- " + std::to_string(sessionId_) + " " + std::to_string(++sessionVersion_) +
                 " IN IP4 127.0.0.1";
      // Collects the mids that are taken, both applied and provisional, so that a new section
      // cannot get the mid of one that a remote offer named.
      std::set<std::string> used;
      for (auto& t : transceivers_)
        if (!t->mid().empty()) used.insert(t->mid());
      if (!dataMid_.empty()) used.insert(dataMid_);
      for (auto& [t, mid] : pendingMids_) used.insert(mid);
      if (!pendingDataMid_.empty()) used.insert(pendingDataMid_);
      // Returns the lowest free number from nextMid_ on. With "0" and "1" taken and nextMid_ at 0,
      // the loop stops at 2, the result is "2" and the counter moves to 3. Mids that are not
      // numbers simply never collide.
      auto nextMid = [&] {
        while (used.count(std::to_string(nextMid_))) ++nextMid_;
        used.insert(std::to_string(nextMid_));
        return std::to_string(nextMid_++);
      };
      // Sections keep the order of the current local description, new ones follow.
      std::vector<std::string> order;
      // Sections are matched by position as well as by mid between descriptions, so existing ones
      // must not move. The remote description gives the order only when no local one has been
      // applied yet.
      if (localSdp_)
        for (const auto& m : localSdp_->media) order.push_back(m.mid);
      else if (remoteSdp_)
        for (const auto& m : remoteSdp_->media) order.push_back(m.mid);
      // Gathered before sections are written: an empty mid marks a transceiver that no applied
      // description contains. A stopped one with no mid was never announced and needs no section.
      std::vector<std::shared_ptr<TransceiverImpl>> fresh;
      for (auto& t : transceivers_)
        if (t->mid().empty() && !t->isStopped()) fresh.push_back(t);
      // A set, so that a stream shared by an audio and a video track appears once in the "WMS"
      // line.
      std::set<std::string> streams;
      auto addTransceiverSection = [&](const std::shared_ptr<TransceiverImpl>& t) {
        s.media.push_back(mediaSectionLocked(t, mode, "actpass", nullptr));
        for (auto& id : t->sender()->streamIds())
          if (t->sender()->track()) streams.insert(id);
      };
      for (const auto& mid : order) {
        if (mid == dataMid_ && !dataMid_.empty()) {
          s.media.push_back(applicationSectionLocked(mode, "actpass", nullptr));
          continue;
        }
        for (auto& t : transceivers_)
          if (t->mid() == mid) addTransceiverSection(t);
      }
      // Mids of new sections are provisional until the offer is applied: a remote offer that
      // comes first assigns its own.
      for (auto& t : fresh) {
        // A second offer made before the first was applied gives each transceiver the mid it had
        // in the first. applyLocalLocked can then match either of the two offers.
        auto it = pendingMids_.find(t);
        std::string mid = it != pendingMids_.end() ? it->second : nextMid();
        used.insert(mid);
        pendingMids_[t] = mid;
        addTransceiverSection(t);
        // mediaSectionLocked wrote the transceiver's own mid, which is still empty, so the
        // provisional one is put in its place.
        s.media.back().mid = mid;
      }
      // Once dataMid_ is set, the application section is written in the loop over the existing
      // order instead, and adding it here again would double it.
      if (wantData_ && dataMid_.empty()) {
        if (pendingDataMid_.empty()) pendingDataMid_ = nextMid();
        s.media.push_back(applicationSectionLocked(mode, "actpass", nullptr));
        s.media.back().mid = pendingDataMid_;
      }
      // A section with port 0 has no transport and must stay out of the bundle group.
      for (const auto& m : s.media)
        if (m.port != 0) s.bundleMids.push_back(m.mid);
      std::string wms = "WMS";
      for (const auto& id : streams) wms += " " + id;
      s.msidSemantic = wms;
      result = std::make_shared<RTCSessionDescription>(RTCSdpType::Offer, writeSdp(s));
    }
  }
  // The completion is posted in the error cases too, so the caller gets its result asynchronously
  // whatever happened.
  context_->signaling.post([completion, result, error] {
    if (completion) completion(result, error);
  });
}

// Goes through the remote offer section by section and answers each in the same order, since an
// answer must have as many sections as its offer. It needs a remote offer that is applied and not
// yet answered; in other states the completion gets an error.
void PeerConnectionImpl::answerForConstraints(const RTCMediaConstraints& constraints,
                                              SdpCompletion completion) {
  std::shared_ptr<RTCSessionDescription> result;
  std::optional<RTCError> error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      error = RTCError{"CreateAnswer failed because the session was shut down"};
    } else if (auto injected = context_->takeFailure(RTCPeerConnectionOperation::Answer)) {
      error = RTCError{*injected};
    } else if (signaling_ != RTCSignalingState::HaveRemoteOffer || !remoteSdp_) {
      error = RTCError{"CreateAnswer called when PeerConnection is in a wrong state."};
    } else {
      (void)constraints;
      gatherLocked();
      // The answer follows the offer's key exchange, whatever this side would have offered, unless
      // encryption is disabled here, which gives None. An sdes offer to a side that prefers DTLS
      // is therefore answered with sdes, and a DTLS offer to a side set to sdes with DTLS.
      KeyExchange remoteMode = remoteSdp_->keyExchange();
      KeyExchange mode = keyExchangeLocked();
      if (remoteMode == KeyExchange::None || mode == KeyExchange::None)
        mode = remoteMode == KeyExchange::None ? KeyExchange::None : mode;
      if (remoteMode == KeyExchange::Sdes && mode == KeyExchange::Dtls) mode = KeyExchange::Sdes;
      if (remoteMode == KeyExchange::Dtls && mode == KeyExchange::Sdes) mode = KeyExchange::Dtls;
      SdpSession s;
      s.origin = "- " + std::to_string(sessionId_) + " " + std::to_string(++sessionVersion_) +
                 " IN IP4 127.0.0.1";
      std::set<std::string> streams;
      for (const auto& rm : remoteSdp_->media) {
        // One side must be active and the other passive. A remote that insists on active gets
        // passive; for "actpass", "passive" or no value this side takes the active role and opens
        // the handshake.
        std::string setup = rm.setup == "active" ? "passive" : "active";
        if (rm.kind == "application") {
          s.media.push_back(applicationSectionLocked(mode, setup, &rm));
          continue;
        }
        std::shared_ptr<TransceiverImpl> t;
        for (auto& x : transceivers_)
          if (x->mid() == rm.mid) t = x;
        // A section without a matching transceiver, such as one of a kind this engine does not
        // handle, is refused but keeps its place, mid and formats.
        if (!t) {
          SdpMedia rej;
          rej.kind = rm.kind;
          rej.port = 0;
          rej.protocol = rm.protocol;
          rej.formats = rm.formats;
          rej.mid = rm.mid;
          rej.direction = "inactive";
          s.media.push_back(rej);
          continue;
        }
        s.media.push_back(mediaSectionLocked(t, mode, setup, &rm));
        if (t->sender()->track())
          for (auto& id : t->sender()->streamIds()) streams.insert(id);
      }
      s.bundleMids = remoteSdp_->bundleMids;
      std::string wms = "WMS";
      for (const auto& id : streams) wms += " " + id;
      s.msidSemantic = wms;
      result = std::make_shared<RTCSessionDescription>(RTCSdpType::Answer, writeSdp(s));
    }
  }
  context_->signaling.post([completion, result, error] {
    if (completion) completion(result, error);
  });
}

// Applies a local offer or answer to the negotiation state and returns an error text, or nothing
// on success. The state and the credentials are checked before the first member changes, so a
// refused description leaves everything as it was. An offer may replace an earlier local offer
// that is still unanswered.
std::optional<std::string> PeerConnectionImpl::applyLocalLocked(const SdpSession& session,
                                                                RTCSdpType type) {
  if (type == RTCSdpType::Offer) {
    if (signaling_ != RTCSignalingState::Stable && signaling_ != RTCSignalingState::HaveLocalOffer)
      return "Called in wrong state: " + std::to_string(int(signaling_));
  } else if (type == RTCSdpType::Answer || type == RTCSdpType::PrAnswer) {
    if (signaling_ != RTCSignalingState::HaveRemoteOffer &&
        signaling_ != RTCSignalingState::HaveLocalPrAnswer)
      return "Called in wrong state: " + std::to_string(int(signaling_));
  } else {
    return "Rollback is not supported";
  }
  auto [ufrag, pwd] = session.iceCredentials();
  if (ufrag.empty() || pwd.empty()) return "Local description has no ICE credentials";
  // A description written by the application instead of this engine is taken as it is: its
  // credentials, SSRCs and directions become this side's.
  iceUfrag_ = ufrag;
  icePwd_ = pwd;
  if (type == RTCSdpType::Offer) {
    // Here the provisional mids become real: the transceiver that was given "0" when the offer was
    // made gets "0" as its mid if the applied offer has such a section. The test for an empty mid
    // keeps one that is already assigned.
    for (const auto& m : session.media) {
      if (m.kind == "application") continue;
      for (auto& [t, mid] : pendingMids_)
        if (mid == m.mid && t->mid().empty()) t->setMid(mid);
    }
  }
  // Provisional mids whose section is not in the applied description are forgotten, and those
  // transceivers get new ones with the next offer.
  pendingMids_.clear();
  pendingDataMid_.clear();
  for (const auto& m : session.media) {
    if (m.kind == "application") {
      dataMid_ = m.mid;
      continue;
    }
    for (auto& t : transceivers_) {
      if (t->mid() != m.mid) continue;
      // The description is what the peer sees, so its SSRCs must also be the ones packets are sent
      // with. A section without SSRCs leaves the sender's values alone.
      auto prim = m.primarySsrcs();
      uint32_t rtx = 0, fec = 0;
      for (const auto& g : m.ssrcGroups) {
        if (g.semantics == "FID" && g.ssrcs.size() > 1) rtx = g.ssrcs[1];
        if (g.semantics == "FEC-FR" && g.ssrcs.size() > 1) fec = g.ssrcs[1];
      }
      // A repair SSRC that the description does not name is 0 here and keeps its current value, so
      // only the SSRCs that are stated get replaced.
      if (!prim.empty())
        t->senderImpl()->setSsrcs(prim[0], rtx ? rtx : t->senderImpl()->rtxSsrc(),
                                  fec ? fec : t->senderImpl()->fecSsrc());
    }
  }
  // isOfferer_ describes the latest exchange. It helps decide the DTLS role, and the SCTP role
  // when neither side states a setup.
  if (type == RTCSdpType::Offer) {
    signaling_ = RTCSignalingState::HaveLocalOffer;
    isOfferer_ = true;
  } else {
    signaling_ = type == RTCSdpType::PrAnswer ? RTCSignalingState::HaveLocalPrAnswer
                                              : RTCSignalingState::Stable;
    isOfferer_ = false;
  }
  return std::nullopt;
}

// Applies a remote offer or answer: ties its sections to transceivers, records what the peer sends
// and updates the signaling state. Delegate calls are not made here but collected in `events`,
// which setRemoteDescription runs once the description is stored and the mutex released.
std::optional<std::string> PeerConnectionImpl::applyRemoteLocked(
    const SdpSession& session, RTCSdpType type, std::vector<std::function<void()>>& events) {
  if (type == RTCSdpType::Offer) {
    if (signaling_ != RTCSignalingState::Stable && signaling_ != RTCSignalingState::HaveRemoteOffer)
      return "Called in wrong state: " + std::to_string(int(signaling_));
  } else if (type == RTCSdpType::Answer || type == RTCSdpType::PrAnswer) {
    if (signaling_ != RTCSignalingState::HaveLocalOffer &&
        signaling_ != RTCSignalingState::HaveRemotePrAnswer)
      return "Called in wrong state: " + std::to_string(int(signaling_));
  } else {
    return "Rollback is not supported";
  }
  auto [ufrag, pwd] = session.iceCredentials();
  if (ufrag.empty() || pwd.empty()) return "Remote description has no ICE credentials";
  // The mids of a remote offer win over those given out for a local offer that was never applied.
  // Clearing them keeps two transceivers from ending up with the same mid.
  if (type == RTCSdpType::Offer) {
    pendingMids_.clear();
    pendingDataMid_.clear();
  }
  std::set<std::string> streamIdsNow;
  for (const auto& m : session.media) {
    if (m.kind == "application") {
      // An answer only repeats the mid this side has offered, so just an offer sets it.
      if (type == RTCSdpType::Offer) dataMid_ = m.mid;
      continue;
    }
    if (m.kind != "audio" && m.kind != "video") continue;
    std::shared_ptr<TransceiverImpl> t;
    auto type_ = m.kind == "video" ? RTCRtpMediaType::Video : RTCRtpMediaType::Audio;
    for (auto& x : transceivers_)
      if (x->mid() == m.mid && !m.mid.empty()) t = x;
    if (t && t->mediaType() != type_) return "Media type of section " + m.mid + " changed";
    if (!t && type == RTCSdpType::Offer) {
      // A new section of the remote offer: reuse a local transceiver of the kind that has no
      // mid yet, else make a receive-only one.
      for (auto& x : transceivers_)
        if (x->mid().empty() && x->mediaType() == type_ && !x->isStopped()) {
          t = x;
          break;
        }
      if (!t) {
        t = newTransceiverLocked(type_, RTCRtpTransceiverDirection::RecvOnly, {}, nullptr);
        t->createdByRemote = true;
      }
      // The transceiver takes the remote's mid, and with it the place of that section in the
      // descriptions that follow. A local track added before the remote offer came is thus sent in
      // the section the peer offered.
      t->setMid(m.mid);
    }
    // Reached for an answer with a mid that no transceiver has; an answer cannot add sections, so
    // this one is passed over.
    if (!t) continue;
    bool sends = m.sends() && !m.rejected();
    // The stream id is looked up in three places: the section's msid line, then the "mslabel"
    // attribute of its SSRCs, then the msid of the first SSRC. An msid value holds the stream and
    // the track separated by a space, so "s1 t1" gives "s1".
    std::string streamId;
    if (!m.msid.empty()) streamId = m.msid.substr(0, m.msid.find(' '));
    if (streamId.empty())
      for (const auto& ss : m.ssrcs)
        if (!ss.attribute("mslabel").empty()) streamId = ss.attribute("mslabel");
    if (streamId.empty() && !m.ssrcs.empty()) {
      std::string msid = m.ssrcs[0].attribute("msid");
      streamId = msid.substr(0, msid.find(' '));
    }
    // Other SSRCs or another stream id on a section that is already receiving count as a new
    // source, and the receiver is then reported to the delegate again.
    auto ssrcs = m.primarySsrcs();
    bool changed = ssrcs != t->remoteSsrcs || streamId != t->remoteStreamId;
    t->remoteSsrcs = ssrcs;
    t->remoteStreamId = streamId;
    t->remoteSends = sends;
    // The peer's sending alone is not enough: a transceiver the application set to SendOnly or
    // Inactive is not reported as receiving.
    bool willReceive = sends && hasRecv(t->direction());
    if (willReceive && (!t->receiving || changed)) {
      t->receiving = true;
      std::shared_ptr<MediaStreamImpl> stream;
      std::vector<std::shared_ptr<RTCMediaStream>> streams;
      bool newStream = false;
      // Sections with the same stream id share one stream object. The first of them creates it,
      // and only that one reports the stream; the later ones add their track to it. A receiver
      // without a stream is reported with an empty list.
      if (!streamId.empty() && streamId != "-") {
        auto& slot = remoteStreams_[streamId];
        if (!slot) {
          slot = std::make_shared<MediaStreamImpl>(streamId);
          newStream = true;
        }
        slot->addTrack(t->receiver()->track());
        stream = slot;
        streams.push_back(slot);
      }
      auto receiver = t->receiver();
      std::shared_ptr<RTCRtpTransceiver> tr = t;
      // The receiver and stream pointers are captured by value, because remoteStreams_ may have
      // changed by the time the delegate is called.
      events.push_back([this, receiver, streams, tr, stream, newStream] {
        postToDelegate([receiver, streams, tr](RTCPeerConnectionDelegate& d, const PC& pc) {
          d.peerConnectionDidAddReceiver(pc, receiver, streams);
          d.peerConnectionDidStartReceivingOnTransceiver(pc, tr);
        });
        if (newStream)
          postToDelegate([stream](RTCPeerConnectionDelegate& d, const PC& pc) {
            d.peerConnectionDidAddStream(pc, stream);
          });
      });
    } else if (!willReceive && t->receiving) {
      // Covers a peer that stopped sending, a rejected section and a local direction that no
      // longer receives. The receiver and its track remain, so receiving can start again on the
      // same transceiver.
      t->receiving = false;
      auto receiver = t->receiver();
      events.push_back([this, receiver] {
        postToDelegate([receiver](RTCPeerConnectionDelegate& d, const PC& pc) {
          d.peerConnectionDidRemoveReceiver(pc, receiver);
        });
      });
    }
    if (t->receiving && !streamId.empty()) streamIdsNow.insert(streamId);
  }
  // Streams of which nothing is received any more.
  for (auto it = remoteStreams_.begin(); it != remoteStreams_.end();) {
    // Checked after all sections have been handled, because a stream can lose its video and keep
    // its audio. It goes only when no receiving transceiver names it any more.
    bool inUse = false;
    for (auto& t : transceivers_)
      if (t->receiving && t->remoteStreamId == it->first) inUse = true;
    if (!inUse) {
      // The event needs its own pointer to the stream, since erasing the entry below drops the
      // map's.
      auto stream = it->second;
      events.push_back([this, stream] {
        postToDelegate([stream](RTCPeerConnectionDelegate& d, const PC& pc) {
          d.peerConnectionDidRemoveStream(pc, stream);
        });
      });
      // erase returns the next valid iterator; incrementing the erased one would be undefined.
      it = remoteStreams_.erase(it);
    } else {
      ++it;
    }
  }
  // A provisional answer leaves the exchange open, so updateNegotiatedLocked does not start
  // anything until the final answer makes the state Stable.
  if (type == RTCSdpType::Offer) {
    signaling_ = RTCSignalingState::HaveRemoteOffer;
    isOfferer_ = false;
  } else {
    signaling_ = type == RTCSdpType::PrAnswer ? RTCSignalingState::HaveRemotePrAnswer
                                              : RTCSignalingState::Stable;
  }
  return std::nullopt;
}

// Called after either description is applied, and does its work on whichever of the two calls
// completes the exchange. The current directions have to be set before reconfigureMediaLocked
// runs, because it reads them to decide what is sent and received.
void PeerConnectionImpl::updateNegotiatedLocked() {
  if (!localSdp_ || !remoteSdp_ || signaling_ != RTCSignalingState::Stable) return;
  for (auto& t : transceivers_) {
    const SdpMedia* lm = localSdp_->mediaByMid(t->mid());
    // A transceiver added since the offer was made has no section yet and waits for the next
    // negotiation.
    if (!lm) continue;
    if (t->isStopped() || lm->rejected()) {
      t->setCurrentDirection(RTCRtpTransceiverDirection::Inactive);
      continue;
    }
    // A section without a direction attribute means sendrecv in SDP, hence the test for an empty
    // string.
    RTCRtpTransceiverDirection d = RTCRtpTransceiverDirection::Inactive;
    if (lm->direction == "sendrecv" || lm->direction.empty())
      d = RTCRtpTransceiverDirection::SendRecv;
    if (lm->direction == "sendonly") d = RTCRtpTransceiverDirection::SendOnly;
    if (lm->direction == "recvonly") d = RTCRtpTransceiverDirection::RecvOnly;
    t->setCurrentDirection(d);
  }
  startTransportLocked();
  reconfigureMediaLocked();
}

// Gathers on the first offer, answer or localTransport() call and reuses the result afterwards, so
// later descriptions list the same candidates. The credentials given here may still be replaced by
// an applied local description; transportParamsLocked passes the ones valid at that time.
void PeerConnectionImpl::gatherLocked() {
  if (localCandidates_.empty()) localCandidates_ = transport_->gather({iceUfrag_, icePwd_});
}

// Runs after each completed negotiation, not just the first, so the transport is handed the
// parameters again on a renegotiation.
void PeerConnectionImpl::startTransportLocked() { transport_->start(transportParamsLocked()); }

namespace {

// The first section of a description that says what `pick` looks for.
template <typename Pick>
auto firstOf(const SdpSession& session, Pick pick) -> decltype(pick(session.media.front())) {
  // Rejected sections are skipped because their attributes do not describe the transport in use.
  // Since sections are bundled, the first usable value speaks for the whole connection. An empty
  // result means that no section has one.
  for (const auto& m : session.media)
    if (!m.rejected() && !pick(m).empty()) return pick(m);
  return {};
}

// Builds the SRTP keys from the first crypto line of each side. Nothing is returned when a side
// has no line or one that does not parse.
std::optional<SrtpKeys> sdesKeysOf(const SdpSession& local, const SdpSession& remote) {
  auto cryptos = [](const SdpMedia& m) { return m.cryptos; };
  const auto localLines = firstOf(local, cryptos);
  const auto remoteLines = firstOf(remote, cryptos);
  if (localLines.empty() || remoteLines.empty()) return std::nullopt;
  auto localCrypto = parseSdesCrypto(localLines.front());
  auto remoteCrypto = parseSdesCrypto(remoteLines.front());
  if (!localCrypto || !remoteCrypto) return std::nullopt;
  return sdesSrtpKeys(*localCrypto, *remoteCrypto);
}

}  // namespace

// Collects what the transport needs from the two applied descriptions. Both must be present, as
// they are dereferenced without a test; updateNegotiatedLocked has made sure of that.
ConnectionTransportParams PeerConnectionImpl::transportParamsLocked() const {
  ConnectionTransportParams params;
  // The local description decides the mode, because as an answer it already carries the outcome of
  // the choice made in answerForConstraints.
  params.keyExchange = localSdp_->keyExchange();
  params.local = {iceUfrag_, icePwd_};
  auto [remoteUfrag, remotePwd] = remoteSdp_->iceCredentials();
  params.remote = {remoteUfrag, remotePwd};
  // The same candidate usually appears in several bundled sections and may be trickled as well, so
  // duplicates are dropped here. The order of first appearance is kept.
  auto addCandidate = [&](const IceEndpoint& endpoint) {
    for (const auto& known : params.remoteCandidates)
      if (known == endpoint) return;
    params.remoteCandidates.push_back(endpoint);
  };
  for (const auto& m : remoteSdp_->media)
    for (const auto& line : m.candidates)
      if (auto endpoint = parseUdpCandidate(line)) addCandidate(*endpoint);
  // Candidates that arrived before the remote description were stored by addIceCandidate and join
  // here.
  for (const auto& endpoint : trickledCandidates_) addCandidate(endpoint);
  if (params.keyExchange == KeyExchange::Dtls) {
    params.remoteFingerprint =
        firstOf(*remoteSdp_, [](const SdpMedia& m) { return m.fingerprint; });
    // With an offer of "actpass" the answer's value settles the role, which is why both setup
    // values are passed on together with which side offered.
    params.dtlsRole = dtlsRoleFromSetup(
        firstOf(*localSdp_, [](const SdpMedia& m) { return m.setup; }),
        firstOf(*remoteSdp_, [](const SdpMedia& m) { return m.setup; }), isOfferer_);
  }
  if (params.keyExchange == KeyExchange::Sdes)
    params.sdesKeys = sdesKeysOf(*localSdp_, *remoteSdp_);
  return params;
}

// Rebuilds the complete send and receive lists from the transceivers and hands both over at once.
// It runs after a negotiation and whenever a sender's track or parameters change, and needs no
// knowledge of what was configured before.
void PeerConnectionImpl::reconfigureMediaLocked() {
  if (!localSdp_ || !remoteSdp_) return;
  std::vector<SendConfig> sends;
  std::vector<ReceiveConfig> receives;
  for (auto& t : transceivers_) {
    // Transceivers that were never negotiated or are stopped, and those whose section is missing
    // or has no usable codec, appear in neither list.
    auto current = t->currentDirection();
    if (!current || t->isStopped()) continue;
    const SdpMedia* rm = remoteSdp_->mediaByMid(t->mid());
    if (!rm) continue;
    const SdpCodec* codec = chooseCodec(*rm);
    if (!codec) continue;
    bool video = t->mediaType() == RTCRtpMediaType::Video;
    auto sender = t->senderImpl();
    auto track = sender->track();
    // Payload type and extension ids for sending come from the remote description, since it is the
    // receiver that says which numbers it understands. A negotiated sender without a track sends
    // nothing.
    if (hasSend(*current) && track) {
      SendConfig c;
      c.mid = t->mid();
      c.video = video;
      c.ssrc = sender->ssrc();
      c.payloadType = codec->payloadType;
      c.codecName = codec->name;
      c.codec = *codec;
      c.extensions = extensionIds(*rm);
      c.track = track;
      c.trackId = track->trackId();
      c.parameters = sender->parameters();
      sends.push_back(c);
    }
    if (hasRecv(*current)) {
      ReceiveConfig c;
      c.mid = t->mid();
      c.video = video;
      c.ssrcs = t->remoteSsrcs;
      // Lists the payload types that carry media themselves. The repair formats rtx, flexfec-03,
      // red and ulpfec are left out, because their packets are not media frames of a codec. From
      // 96, 97 (rtx) and 35 (flexfec-03), only 96 remains.
      for (const auto& f : rm->formats) {
        int pt = std::atoi(f.c_str());
        if (const SdpCodec* x = rm->codec(pt)) {
          std::string n = x->name;
          for (auto& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
          if (n != "rtx" && n != "flexfec-03" && n != "red" && n != "ulpfec")
            c.payloadTypes.push_back(pt);
        }
      }
      c.codecName = codec->name;
      // For receiving, the local description counts: its fmtp and extension ids are what the peer
      // was told to send by. If it has no entry for the payload type, the remote's is used.
      const SdpMedia* lm = localSdp_->mediaByMid(t->mid());
      const SdpCodec* localCodec = lm ? lm->codec(codec->payloadType) : nullptr;
      c.codec = localCodec ? *localCodec : *codec;
      c.extensions = extensionIds(lm ? *lm : *rm);
      c.track = t->receiver()->track();
      receives.push_back(c);
    }
  }
  media_->configure(std::move(sends), std::move(receives));
}

// Applies a local description, then reports the new signaling state, the candidate on the first
// success, and finally the completion. They are posted in that order, with the completion last.
void PeerConnectionImpl::setLocalDescription(std::shared_ptr<RTCSessionDescription> sdp,
                                             ErrorCompletion completion) {
  std::optional<RTCError> error;
  bool gathered = false;
  std::string candidateMid;
  // The simulated network has no addresses; its candidate only shows the gathering's shape.
  std::string candidateLine = hostCandidateLine({"127.0.0.1", 9});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string parseError;
    std::optional<SdpSession> session;
    if (closed_) {
      error = RTCError{"Failed to set local description: the connection is closed"};
    } else if (auto injected =
                   context_->takeFailure(RTCPeerConnectionOperation::LocalDescription)) {
      error = RTCError{*injected};
    } else if (!sdp) {
      error = RTCError{"Failed to set local description: no description"};
    } else if (!(session = parseSdp(sdp->sdp(), &parseError))) {
      error = RTCError{"Failed to parse SessionDescription. " + parseError};
    } else if (auto e = applyLocalLocked(*session, sdp->type())) {
      error = RTCError{"Failed to set local " + RTCSessionDescription::stringForType(sdp->type()) +
                       " sdp: " + *e};
    } else {
      local_ = sdp;
      // The descriptions are stored only after applyLocalLocked has succeeded, so a failure keeps
      // the previous one in force.
      localSdp_ = std::move(session);
      // Gathering has already finished when the description was made, so it counts as complete
      // from here on. The flag remembers whether this call completed it, and later calls report no
      // candidate again.
      gathered = gathering_ != RTCIceGatheringState::Complete;
      if (gathered) gathering_ = RTCIceGatheringState::Complete;
      if (!localSdp_->media.empty()) candidateMid = localSdp_->media[0].mid;
      if (!localCandidates_.empty()) candidateLine = hostCandidateLine(localCandidates_.front());
      updateNegotiatedLocked();
    }
  }
  if (!error) {
    // signalingState() takes the mutex itself, so it can be called only now that the block above
    // has released it.
    auto state = signalingState();
    postToDelegate([state](RTCPeerConnectionDelegate& d, const PC& pc) {
      d.peerConnectionDidChangeSignalingState(pc, state);
    });
    if (gathered) {
      // The application expects the usual sequence of gathering, candidate and complete, so all
      // three are reported even though the work is done. iceGatheringState() already returns
      // Complete while they arrive.
      postToDelegate([](RTCPeerConnectionDelegate& d, const PC& pc) {
        d.peerConnectionDidChangeIceGatheringState(pc, RTCIceGatheringState::Gathering);
      });
      auto candidate =
          std::make_shared<RTCIceCandidate>("candidate:" + candidateLine, 0, candidateMid);
      postToDelegate([candidate](RTCPeerConnectionDelegate& d, const PC& pc) {
        d.peerConnectionDidGenerateIceCandidate(pc, candidate);
        d.peerConnectionDidChangeIceGatheringState(pc, RTCIceGatheringState::Complete);
      });
    }
  } else {
    // Parse errors quote the offending line, which may carry credentials.
    log::logf(log::Level::Warning, "[RTC] %s", log::maskSecretsInText(error->message).c_str());
  }
  context_->signaling.post([completion, error] {
    if (completion) completion(error);
  });
}

// Works like setLocalDescription, with the collected receiver and stream events in place of a
// candidate.
void PeerConnectionImpl::setRemoteDescription(std::shared_ptr<RTCSessionDescription> sdp,
                                              ErrorCompletion completion) {
  std::optional<RTCError> error;
  std::vector<std::function<void()>> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string parseError;
    std::optional<SdpSession> session;
    if (closed_) {
      error = RTCError{"Failed to set remote description: the connection is closed"};
    } else if (auto injected =
                   context_->takeFailure(RTCPeerConnectionOperation::RemoteDescription)) {
      error = RTCError{*injected};
    } else if (!sdp) {
      error = RTCError{"Failed to set remote description: no description"};
    } else if (!(session = parseSdp(sdp->sdp(), &parseError))) {
      error = RTCError{"Failed to parse SessionDescription. " + parseError};
    } else if (auto e = applyRemoteLocked(*session, sdp->type(), events)) {
      error = RTCError{"Failed to set remote " + RTCSessionDescription::stringForType(sdp->type()) +
                       " sdp: " + *e};
    } else {
      remote_ = sdp;
      remoteSdp_ = std::move(session);
      // The first candidate found names the remote type for the statistics. A type already set, by
      // an earlier description or a trickled candidate, stays.
      for (const auto& m : remoteSdp_->media)
        for (const auto& c : m.candidates)
          if (remoteCandidateType_.empty()) remoteCandidateType_ = candidateType(c);
      updateNegotiatedLocked();
    }
  }
  if (!error) {
    auto state = signalingState();
    postToDelegate([state](RTCPeerConnectionDelegate& d, const PC& pc) {
      d.peerConnectionDidChangeSignalingState(pc, state);
    });
    // The events are run after the signaling state has been posted, so the delegate hears of the
    // state first and of the receivers and streams next.
    for (auto& e : events) e();
  } else {
    // Parse errors quote the offending line, which may carry credentials.
    log::logf(log::Level::Warning, "[RTC] %s", log::maskSecretsInText(error->message).c_str());
  }
  context_->signaling.post([completion, error] {
    if (completion) completion(error);
  });
}

void PeerConnectionImpl::addIceCandidate(std::shared_ptr<RTCIceCandidate> candidate) {
  // The simulated network finds the peer by its user fragment; there a candidate only names
  // the type of the remote end for the statistics. On UDP it is checked once the transport
  // starts.
  if (!candidate) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (remoteCandidateType_.empty()) remoteCandidateType_ = candidateType(candidate->sdp());
  // Candidates that do not parse as UDP are left out without an error. The list holds at most 64,
  // so the peer cannot make it grow without bound; candidates inside a description do not count
  // towards that number.
  if (auto endpoint = parseUdpCandidate(candidate->sdp());
      endpoint && trickledCandidates_.size() < 64)
    trickledCandidates_.push_back(*endpoint);
}

bool PeerConnectionImpl::setBweMinBitrateBps(std::optional<int> minBps, std::optional<int> curBps,
                                             std::optional<int> maxBps) {
  // Missing values take the defaults of 30, 300 and 2500 kbit/s.
  int mn = minBps.value_or(30000), cur = curBps.value_or(300000), mx = maxBps.value_or(2500000);
  // A given maximum is compared with the minimum even when that is a default: a maximum of 20000
  // alone is refused, being below 30000. A start value is checked only if the caller gave one. A
  // refusal leaves the limits in use unchanged.
  if (mn < 0 || (maxBps && mx < mn) || (curBps && maxBps && cur > mx) || (curBps && cur < mn))
    return false;
  media_->setBitrateLimits(mn, cur, mx);
  return true;
}

// Collects the statistics on the worker and posts the result to signaling. The track and the
// output level are not looked at, so the reports cover the whole connection. The context is
// captured separately because the completion has to be posted even if the connection is gone by
// then.
void PeerConnectionImpl::statsForTrack(std::shared_ptr<RTCMediaStreamTrack>, RTCStatsOutputLevel,
                                       StatsCompletion completion) {
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  auto context = context_;
  context_->worker.post([weak, context, completion] {
    std::vector<RTCLegacyStatsReport> reports;
    if (auto self = weak.lock()) {
      // Copies the transport's figures into the form the media session's report takes.
      TransportStats ts;
      const ConnectionTransportStats path = self->transport_->stats();
      ts.active = path.active;
      ts.localAddress = path.localAddress;
      ts.remoteAddress = path.remoteAddress;
      ts.bytesSent = path.counters.bytesSent;
      ts.bytesReceived = path.counters.bytesReceived;
      ts.packetsSent = path.counters.packetsSent;
      ts.packetsReceived = path.counters.packetsReceived;
      // ICE over UDP does not time its checks; the receiver reports do.
      ts.rttMs = path.counters.rttMs ? path.counters.rttMs : self->media_->rtcpRoundTripMs();
      bool closed;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        closed = self->closed_;
        ts.remoteCandidateType = legacyCandidateType(self->remoteCandidateType_);
      }
      // A closed or destroyed connection yields an empty list, but the completion is still called.
      if (!closed) reports = self->media_->legacyStats(ts);
    }
    context->signaling.post([completion, reports = std::move(reports)] {
      if (completion) completion(reports);
    });
  });
}

// Maps the transport's ICE states to the two public states. New and Closed are not passed on: New
// is where the connection starts, and close() reports Closed itself. Connected and Completed both
// mean Connected for the connection as a whole.
void PeerConnectionImpl::onIceState(IceState state) {
  switch (state) {
    case IceState::New:
    case IceState::Closed:
      return;
    case IceState::Checking:
      reportState(RTCIceConnectionState::Checking, RTCPeerConnectionState::Connecting);
      return;
    case IceState::Connected:
      reportState(RTCIceConnectionState::Connected, RTCPeerConnectionState::Connected);
      return;
    case IceState::Completed:
      reportState(RTCIceConnectionState::Completed, RTCPeerConnectionState::Connected);
      return;
    case IceState::Failed:
      reportState(RTCIceConnectionState::Failed, RTCPeerConnectionState::Failed);
      return;
    case IceState::Disconnected:
      reportState(RTCIceConnectionState::Disconnected, RTCPeerConnectionState::Disconnected);
      return;
  }
}

// A peer that is not the one the remote description names fails the connection as a lost path
// does: the session client watches the ICE state.
void PeerConnectionImpl::onSecurityFailed() {
  reportState(RTCIceConnectionState::Failed, RTCPeerConnectionState::Failed, true);
}

// Stores both states under the lock and reports only the one that changed. Going from Connected to
// Completed changes the ICE state but not the connection state, so the delegate gets one call.
// After close() nothing is reported from here, so a late ICE event cannot follow Closed.
void PeerConnectionImpl::reportState(RTCIceConnectionState ice, RTCPeerConnectionState conn,
                                     bool securityFailure) {
  bool iceChanged, connChanged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the peer failed authentication, no later ICE state makes the connection usable.
    if (closed_ || securityFailed_) return;
    securityFailed_ = securityFailure;
    iceChanged = ice_ != ice;
    connChanged = connection_ != conn;
    ice_ = ice;
    connection_ = conn;
  }
  // No transport any more: the channels cannot carry anything.
  if (ice == RTCIceConnectionState::Failed) data_->close();
  if (iceChanged)
    postToDelegate([ice](RTCPeerConnectionDelegate& d, const PC& pc) {
      d.peerConnectionDidChangeIceConnectionState(pc, ice);
    });
  if (connChanged)
    postToDelegate([conn](RTCPeerConnectionDelegate& d, const PC& pc) {
      d.peerConnectionDidChangeConnectionState(pc, conn);
    });
}

void PeerConnectionImpl::onMediaReady() {
  std::weak_ptr<ConnectionTransport> weakTransport = transport_;
  // The media session keeps this function, so it holds the transport weakly. Once the transport is
  // gone, sending returns false instead of reaching a destroyed object.
  media_->setTransport([weakTransport](const uint8_t* data, size_t size) {
    auto transport = weakTransport.lock();
    return transport && transport->sendMedia(data, size);
  });
}

// The association starts once the packet link below it is up, with the role that "a=setup"
// gives this side.
void PeerConnectionImpl::onDataReady() {
  bool isClient = true;
  int remotePort = 5000;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The started() test lets this be called again after a later negotiation without setting up a
    // second association. Without an accepted application section on both sides there is nothing
    // to start.
    if (closed_ || !localSdp_ || !remoteSdp_ || data_->started()) return;
    const SdpMedia* la = nullptr;
    const SdpMedia* ra = nullptr;
    for (const auto& m : localSdp_->media)
      if (m.kind == "application" && !m.rejected()) la = &m;
    for (const auto& m : remoteSdp_->media)
      if (m.kind == "application" && !m.rejected()) ra = &m;
    if (!la || !ra) return;
    // The local setup value decides if it is definite, otherwise the remote's does, reversed. If
    // this side offered "actpass" and the answer says "active", the peer is the client and this
    // side the server. When neither is definite, as without DTLS, the answerer is the client, so
    // the two ends still take opposite roles.
    if (la->setup == "active")
      isClient = true;
    else if (la->setup == "passive")
      isClient = false;
    else if (ra->setup == "active")
      isClient = false;
    else if (ra->setup == "passive")
      isClient = true;
    else
      isClient = !isOfferer_;
    // A remote section that states no port leaves the default of 5000.
    if (ra->sctpPort > 0) remotePort = ra->sctpPort;
  }
  std::weak_ptr<ConnectionTransport> weakTransport = transport_;
  data_->start(
      [weakTransport](std::vector<uint8_t> packet) {
        if (auto transport = weakTransport.lock())
          transport->sendData(packet.data(), packet.size());
      },
      isClient, remotePort);
}

// Closes once; further calls return at the first test. The states are set before anything is shut
// down, so callbacks that arrive during the shutdown see a closed connection and do nothing.
void PeerConnectionImpl::close() {
  std::vector<std::shared_ptr<TransceiverImpl>> transceivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    signaling_ = RTCSignalingState::Closed;
    ice_ = RTCIceConnectionState::Closed;
    connection_ = RTCPeerConnectionState::Closed;
    // Copied so that the transceivers can be stopped without holding the mutex.
    transceivers = transceivers_;
  }
  // The association's abort goes out before the transport stops, so the peer's channels close.
  data_->close();
  media_->stop();
  transport_->stop();
  for (auto& t : transceivers) t->stopInternal();
  // These calls go out only if the connection still exists when they run, because postToDelegate
  // holds it weakly. An application that wants to hear of the closing has to keep its pointer
  // until then.
  postToDelegate([](RTCPeerConnectionDelegate& d, const PC& pc) {
    d.peerConnectionDidChangeSignalingState(pc, RTCSignalingState::Closed);
    d.peerConnectionDidChangeIceConnectionState(pc, RTCIceConnectionState::Closed);
    d.peerConnectionDidChangeConnectionState(pc, RTCPeerConnectionState::Closed);
  });
}

void PeerConnectionImpl::setAcceptAnyRemote(bool accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_->setLite(accept);
}

std::string PeerConnectionImpl::localIceUfrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return iceUfrag_;
}

// Gives an application what it needs to write its own local description: credentials, fingerprint,
// sdes key and candidate lines. It gathers first if no offer or answer has done so, and a later
// offer then lists the same candidates.
LocalTransport PeerConnectionImpl::localTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  gatherLocked();
  // If a local description was applied before, the credentials returned are the ones it contained,
  // because applyLocalLocked takes them over.
  LocalTransport transport{iceUfrag_, icePwd_, fingerprint_, sdesKey_, {}};
  for (const auto& candidate : localCandidates_)
    transport.candidates.push_back(hostCandidateLine(candidate));
  // The simulated network has no addresses; its candidate only shows a description's shape.
  if (transport.candidates.empty())
    transport.candidates.push_back(hostCandidateLine({"127.0.0.1", 9}));
  return transport;
}

}  // namespace platform::rtc
