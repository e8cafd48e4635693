/*
 * Runs a DTLS handshake and its records through an OpenSSL object that never touches a socket: a
 * custom BIO reads from incoming_ and writes to outgoing_. start() registers with the lower
 * transport, whose Connected state creates the SSL object; after that, arriving packets and timers
 * drive it. Each step works under mutex_ and gathers its results in an Output, which deliver()
 * passes on once the lock is released, so that callbacks may call back in. The sinks have no lock
 * and are touched on the engine thread only. Closed is final, and Failed can only turn into
 * Closed.
 */
#include "platform/webrtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "platform/log/log.h"

namespace platform::rtc {

namespace {

constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80";
constexpr const char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
// Sizes for the one profile offered above, a 128-bit key and a 112-bit salt.
// finishHandshakeLocked() cuts the exported block by them, so they must change together with the
// profile.
constexpr size_t kSrtpKeyLength = 16;
constexpr size_t kSrtpSaltLength = 14;
// Leaves room below a 1280-byte path for the IP, UDP and TURN headers.
constexpr long kLinkMtu = 1200;
// A record carries at most 16 KiB of plaintext; anything longer cannot be one datagram.
constexpr size_t kMaxRecordPlaintext = 16384;
// 18432 bytes: the largest plaintext plus an allowance for what the record layer adds.
// onLowerPacket() drops longer packets before OpenSSL sees them.
constexpr size_t kMaxDatagram = kMaxRecordPlaintext + 2048;
// Handshake flights are retransmitted first after 100 ms, then after twice the previous wait,
// at most 1.6 s: quickly enough for a lossy real-time path, without flooding it.
constexpr unsigned int kFirstRetransmitUs = 100'000;
constexpr unsigned int kMaxRetransmitUs = 1'600'000;

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call straight
// after returns an empty text.
std::string takeSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// Empty both for an open value and for an unknown one; isOpenSetup() tells the two apart.
std::optional<DtlsRole> chosenRole(std::string_view setup) {
  if (setup == "active") return DtlsRole::Client;
  if (setup == "passive") return DtlsRole::Server;
  return std::nullopt;
}

bool isOpenSetup(std::string_view setup) { return setup.empty() || setup == "actpass"; }

DtlsRole opposite(DtlsRole role) {
  return role == DtlsRole::Client ? DtlsRole::Server : DtlsRole::Client;
}

// The BIO between an SSL object and its transport. OpenSSL hands over each datagram with one
// write (it packs a flight's records into datagrams of at most the link MTU), so each write
// leaves as a datagram of its own; a read returns the one datagram that was handed in.
struct DatagramBuffers {
  // Both pointers lead into the DtlsTransport that owns the SSL object. Its ssl_ is declared after
  // the two buffers and therefore destroyed before them.
  std::optional<std::vector<uint8_t>>* incoming;
  std::vector<std::vector<uint8_t>>* outgoing;
};

// Only queues the datagram, because OpenSSL calls this while mutex_ is held; the lower transport
// gets it later, outside the lock.
int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* buffers = static_cast<DatagramBuffers*>(BIO_get_data(bio));
  buffers->outgoing->emplace_back(data, data + size);
  *written = size;
  return 1;
}

int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* buffers = static_cast<DatagramBuffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (!*buffers->incoming) {
    // The retry flag makes SSL_get_error() report SSL_ERROR_WANT_READ. Without it, having no
    // datagram at hand would look like a broken connection.
    BIO_set_retry_read(bio);
    return 0;
  }
  const std::vector<uint8_t>& datagram = **buffers->incoming;
  *read = std::min(size, datagram.size());  // a datagram longer than the buffer is cut
  std::memcpy(data, datagram.data(), *read);
  // A datagram is read once. When OpenSSL asks again within the same call, it finds nothing and
  // stops with a retry.
  buffers->incoming->reset();
  return 1;
}

long bioControl(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write has already left
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kLinkMtu;
    default:
      return 0;
  }
}

// Marked as initialised at once, since there is no descriptor to open and OpenSSL refuses to read
// or write a BIO that is not. createSsl() attaches the buffers afterwards.
int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Also runs for a BIO that createSsl() gives up before attaching buffers; the pointer is null then
// and the delete does nothing.
int bioDestroy(BIO* bio) {
  delete static_cast<DatagramBuffers*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* datagramBioMethod() {
  // Built on first use and shared by all transports for the life of the process. A null result is
  // kept as well, and createSsl() then fails each time.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram");
    if (!m) return m;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

std::optional<DtlsRole> dtlsRoleFromSetup(std::string_view localSetup, std::string_view remoteSetup,
                                          bool isOfferer) {
  const auto local = chosenRole(localSetup);
  const auto remote = chosenRole(remoteSetup);
  // An unknown value has to be refused here, or the code below would take it for an open one.
  if ((!local && !isOpenSetup(localSetup)) || (!remote && !isOpenSetup(remoteSetup)))
    return std::nullopt;
  // From here on each side has chosen or is open. "active" against "passive" gives Client,
  // "active" against "active" nothing; "actpass" against "active" falls through to the opposite of
  // the remote role, Server.
  if (local && remote) return local != remote ? local : std::nullopt;
  if (local) return local;
  if (remote) return opposite(*remote);
  return isOfferer ? DtlsRole::Server : DtlsRole::Client;
}

// The RTP path: a view of its transport that moves RTP-class packets as they are.
class DtlsTransport::RtpPath : public PacketTransport {
 public:
  // The owner keeps this path in rtpPath_, so a strong reference back would be a cycle that frees
  // neither. A path that outlives its owner acts as a closed transport.
  explicit RtpPath(std::weak_ptr<DtlsTransport> owner) : owner_(std::move(owner)) {}
  void setSink(Sink sink) override {
    if (auto owner = owner_.lock()) owner->setRtpSink(std::move(sink));
  }
  bool send(const uint8_t* data, size_t size) override {
    auto owner = owner_.lock();
    return owner && owner->sendRtp(data, size);
  }
  TransportState state() const override {
    auto owner = owner_.lock();
    return owner ? owner->state() : TransportState::Closed;
  }

 private:
  const std::weak_ptr<DtlsTransport> owner_;
};

void DtlsTransport::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

std::shared_ptr<DtlsTransport> DtlsTransport::create(
    EngineThread* thread, std::shared_ptr<PacketTransport> lower,
    std::shared_ptr<const DtlsCertificate> certificate, Config config) {
  return std::shared_ptr<DtlsTransport>(
      new DtlsTransport(thread, std::move(lower), std::move(certificate), std::move(config)));
}

DtlsTransport::DtlsTransport(EngineThread* thread, std::shared_ptr<PacketTransport> lower,
                             std::shared_ptr<const DtlsCertificate> certificate, Config config)
    : thread_(thread),
      lower_(std::move(lower)),
      certificate_(std::move(certificate)),
      config_(std::move(config)) {}

DtlsTransport::~DtlsTransport() = default;

std::shared_ptr<PacketTransport> DtlsTransport::rtpTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!rtpPath_) rtpPath_ = std::make_shared<RtpPath>(weak_from_this());
  return rtpPath_;
}

void DtlsTransport::start() {
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  thread_->invoke([this, weak] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Makes a second start() do nothing, and likewise a start() after stop(), which leaves the
      // state Closed.
      if (registered_ || state_ != TransportState::New) return;
      registered_ = true;
    }
    lower_->setSink(sinkInto(weak, &DtlsTransport::onLowerPacket, &DtlsTransport::onLowerState));
    // The lower transport may have connected before the sink was set. Its present state goes
    // through the same handler, which begins a handshake only from New, so hearing of Connected
    // twice does no harm.
    onLowerState(lower_->state());
  });
}

void DtlsTransport::stop() {
  thread_->invoke([this] {
    Output out;
    bool unregister = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unregister = registered_;
      registered_ = false;
      if (state_ == TransportState::Connected) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());  // queues close_notify; the peer's reply is not awaited
        collectDatagramsLocked(out);
      }
      // Closed is reported once: a repeated stop(), or one after the peer has closed, leaves
      // out.state empty.
      if (state_ != TransportState::Closed) out.state = TransportState::Closed;
      state_ = TransportState::Closed;
      ++timerGeneration_;
    }
    // Even when the transport had already closed or failed: nothing may arrive after stop.
    if (unregister) lower_->setSink({});
    // Sends the queued close_notify, which still works because only the upward sink was removed.
    deliver(std::move(out));
  });
}

void DtlsTransport::setSink(Sink sink) {
  // The sink is captured by reference, so invoke() must have run the task by the time it returns.
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

void DtlsTransport::setRtpSink(Sink sink) {
  thread_->invoke([this, &sink] { rtpSink_ = std::move(sink); });
}

TransportState DtlsTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::optional<DtlsSrtpKeys> DtlsTransport::srtpKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return srtpKeys_;
}

bool DtlsTransport::send(const uint8_t* data, size_t size) {
  // OpenSSL leaves a zero-length SSL_write() undefined, and the upper bound also keeps the cast to
  // int in range.
  if (size == 0 || size > kMaxRecordPlaintext) return false;
  Output out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TransportState::Connected) return false;
    ERR_clear_error();
    // A failed write loses this one message; the state stays Connected.
    if (SSL_write(ssl_.get(), data, static_cast<int>(size)) <= 0) {
      log::logf(log::Level::Warning, "[RTC] dtls: write failed: %s", takeSslErrors().c_str());
      return false;
    }
    collectDatagramsLocked(out);
  }
  // The call stands before "&& sent", so the remaining datagrams are still tried after one has
  // failed.
  bool sent = true;
  for (const auto& datagram : out.datagrams)
    sent = lower_->send(datagram.data(), datagram.size()) && sent;
  return sent;
}

bool DtlsTransport::sendRtp(const uint8_t* data, size_t size) {
  return state() == TransportState::Connected && lower_->send(data, size);
}

// Called with mutex_ held. The context is released on return, but the SSL object keeps a reference
// of its own.
bool DtlsTransport::createSsl() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(DTLS_method()),
                                                            SSL_CTX_free);
  if (!context || !certificate_ || !datagramBioMethod()) return false;
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, certificate_->certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate_->privateKey()) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0)  // 0 is success here
    return false;
  // NO_QUERY_MTU makes OpenSSL keep to the link MTU set below. NO_TICKET turns off session
  // tickets, with which a later handshake could be resumed without showing a certificate.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // The peer's certificate is self-signed: it is trusted by its fingerprint alone.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Replaces OpenSSL's own chain building, which would reject a self-signed certificate. The raw
  // pointer stays valid because the SSL object is a member of this transport.
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verifyPeerCertificate, this);

  ssl_.reset(SSL_new(ctx));
  BIO* bio = BIO_new(datagramBioMethod());
  if (!ssl_ || !bio) {
    BIO_free(bio);
    return false;
  }
  // The BIO takes ownership of the buffers struct, and bioDestroy() deletes it.
  BIO_set_data(bio, new DatagramBuffers{&incoming_, &outgoing_});
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL object owns the one BIO for both directions
  // bioControl() answers 0 when asked for the transport's overhead, so all 1200 bytes are left for
  // DTLS.
  DTLS_set_link_mtu(ssl_.get(), kLinkMtu);
  DTLS_set_timer_cb(ssl_.get(), &DtlsTransport::nextRetransmitTimeoutUs);
  if (config_.role == DtlsRole::Client)
    SSL_set_connect_state(ssl_.get());
  else
    SSL_set_accept_state(ssl_.get());
  return true;
}

// OpenSSL calls this from within SSL_do_handshake(), when mutex_ is already held, so it must not
// lock; config_ is const and needs none. Returning 0 ends the handshake, and the error code set on
// the store decides which alert the peer gets.
int DtlsTransport::verifyPeerCertificate(X509_STORE_CTX* store, void* arg) {
  const auto* self = static_cast<const DtlsTransport*>(arg);
  if (DtlsCertificate::matchesFingerprint(X509_STORE_CTX_get0_cert(store),
                                          self->config_.remoteFingerprint))
    return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  log::write(log::Level::Warning,
             "[RTC] dtls: the peer's certificate does not have the fingerprint of the remote "
             "description");
  return 0;
}

// OpenSSL passes 0 for the first wait. The waits run 100, 200, 400, 800 and 1600 ms, and stay at
// 1600 after that.
unsigned int DtlsTransport::nextRetransmitTimeoutUs(SSL*, unsigned int previousUs) {
  if (previousUs == 0) return kFirstRetransmitUs;
  return std::min(previousUs * 2, kMaxRetransmitUs);
}

void DtlsTransport::onLowerState(TransportState lowerState) {
  Output out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == TransportState::Failed || state_ == TransportState::Closed) return;
    if (lowerState == TransportState::Failed) {
      failLocked(out, "the transport below failed");
    } else if (lowerState == TransportState::Closed) {
      state_ = TransportState::Closed;
      ++timerGeneration_;
      out.state = state_;
    } else if (lowerState == TransportState::Connected && state_ == TransportState::New) {
      if (!createSsl()) {
        ERR_clear_error();
        failLocked(out, "the DTLS context could not be made");
      } else {
        state_ = TransportState::Connecting;
        out.state = state_;
        std::weak_ptr<DtlsTransport> weak = weak_from_this();
        // Posted once per transport and never cancelled: onHandshakeDeadline() does nothing unless
        // the state is still Connecting.
        thread_->postDelayed(config_.handshakeTimeout, [weak] {
          if (auto self = weak.lock()) self->onHandshakeDeadline();
        });
        // As the client this produces the first flight; as the server it just finds nothing to
        // read. If it fails at once, Failed replaces Connecting in the Output, which reports the
        // latest state only.
        continueHandshakeLocked(out);
      }
    }
  }
  deliver(std::move(out));
}

void DtlsTransport::onLowerPacket(std::vector<uint8_t> packet, int64_t arrivalMs) {
  const PacketClass packetClass = classifyPacket(packet.data(), packet.size());
  if (packetClass == PacketClass::Rtp) {
    // A copy, so that a callback may replace rtpSink_ while it runs.
    const Sink sink = rtpSink_;
    if (sink.onPacket && state() == TransportState::Connected)
      sink.onPacket(std::move(packet), arrivalMs);
    return;
  }
  if (packetClass != PacketClass::Dtls || packet.size() > kMaxDatagram) return;
  Output out;
  out.arrivalMs = arrivalMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The SSL object is usable in these two states only; before Connecting there is none.
    if (state_ != TransportState::Connecting && state_ != TransportState::Connected) return;
    incoming_ = std::move(packet);
    if (state_ == TransportState::Connecting)
      continueHandshakeLocked(out);
    else
      readRecordsLocked(out);
    incoming_.reset();  // whatever the SSL object did not take is not kept for later
  }
  deliver(std::move(out));
}

void DtlsTransport::continueHandshakeLocked(Output& out) {
  // SSL_get_error() also looks at the thread's error queue, where an old entry would turn a plain
  // "want read" into a failure.
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  // Collected before the result is examined, since a step that still waits for the peer may have
  // written a flight, and so may the one that finishes.
  collectDatagramsLocked(out);
  if (result == 1) {
    finishHandshakeLocked(out);
    return;
  }
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    scheduleRetransmitLocked();
    return;
  }
  failLocked(out, "handshake failed");
}

void DtlsTransport::finishHandshakeLocked(Output& out) {
  // The verify callback has checked the certificate; an abbreviated handshake could skip it.
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  // The peer pointer is borrowed and needs no free. It is null when no certificate was presented,
  // and matchesFingerprint() then returns false.
  if (!DtlsCertificate::matchesFingerprint(peer, config_.remoteFingerprint)) {
    failLocked(out, "the peer's certificate was not checked");
    return;
  }
  // Without an agreed profile the transport still connects and carries application data; srtpKeys_
  // just stays empty.
  if (const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get())) {
    // 2 * (16 + 14) = 60 bytes, cut in order below: client key 0-15, server key 16-31, client salt
    // 32-45, server salt 46-59.
    uint8_t material[2 * (kSrtpKeyLength + kSrtpSaltLength)];
    if (SSL_export_keying_material(ssl_.get(), material, sizeof material, kSrtpExporterLabel,
                                   std::strlen(kSrtpExporterLabel), nullptr, 0, 0) != 1) {
      failLocked(out, "the SRTP keys could not be exported");
      return;
    }
    const uint8_t* p = material;
    auto take = [&p](size_t length) {
      std::vector<uint8_t> part(p, p + length);
      p += length;
      return part;
    };
    DtlsSrtpKeys keys;
    keys.profile = profile->name;
    keys.isClient = config_.role == DtlsRole::Client;
    keys.clientWriteKey = take(kSrtpKeyLength);
    keys.serverWriteKey = take(kSrtpKeyLength);
    keys.clientWriteSalt = take(kSrtpSaltLength);
    keys.serverWriteSalt = take(kSrtpSaltLength);
    srtpKeys_ = std::move(keys);
  }
  state_ = TransportState::Connected;
  // Makes a retransmit timer that is still pending stale.
  ++timerGeneration_;
  out.state = state_;
  // Records that came in the same datagram as the peer's last flight.
  readRecordsLocked(out);
}

void DtlsTransport::readRecordsLocked(Output& out) {
  // Room for the largest record, so one SSL_read() takes a whole record and each entry of
  // out.records is one message.
  readBuffer_.resize(kMaxRecordPlaintext);
  for (;;) {
    ERR_clear_error();
    const int read = SSL_read(ssl_.get(), readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (read > 0) {
      out.records.emplace_back(readBuffer_.begin(), readBuffer_.begin() + read);
      continue;
    }
    collectDatagramsLocked(out);  // e.g. the last flight again, for a peer that lost it
    const int error = SSL_get_error(ssl_.get(), read);
    // The usual way out: the datagram is used up and bioRead() has asked for a retry.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (error == SSL_ERROR_ZERO_RETURN) {
      log::write(log::Level::Info, "[RTC] dtls: the peer closed the connection");
      state_ = TransportState::Closed;
      out.state = state_;
      return;
    }
    failLocked(out, "read failed");
    return;
  }
}

void DtlsTransport::failLocked(Output& out, const char* reason) {
  // Taken before any other OpenSSL call can alter the queue. This also leaves it empty for the
  // next user of the thread.
  const std::string errors = takeSslErrors();
  if (errors.empty())
    log::logf(log::Level::Warning, "[RTC] dtls: %s", reason);
  else
    log::logf(log::Level::Warning, "[RTC] dtls: %s (%s)", reason, errors.c_str());
  collectDatagramsLocked(out);  // a fatal alert the SSL object queued for the peer
  state_ = TransportState::Failed;
  ++timerGeneration_;
  out.state = state_;
  out.records.clear();
}

void DtlsTransport::scheduleRetransmitLocked() {
  timeval remaining{};
  // No timer runs while no flight awaits an answer, as on a server that has not heard from its
  // client.
  if (DTLSv1_get_timeout(ssl_.get(), &remaining) != 1) return;
  // Rounded up to whole milliseconds, so 99500 us becomes 100 ms. Rounded down, the timer could
  // fire before OpenSSL regards the wait as over, and nothing would be resent.
  const auto delay =
      std::chrono::milliseconds(remaining.tv_sec * 1000 + (remaining.tv_usec + 999) / 1000);
  // Only the newest timer counts: if timer 5 is pending and this posts timer 6, number 5 returns
  // without effect when it fires.
  const uint64_t generation = ++timerGeneration_;
  std::weak_ptr<DtlsTransport> weak = weak_from_this();
  thread_->postDelayed(delay, [weak, generation] {
    if (auto self = weak.lock()) self->onRetransmitTimer(generation);
  });
}

void DtlsTransport::onRetransmitTimer(uint64_t generation) {
  Output out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != timerGeneration_ || state_ != TransportState::Connecting) return;
    ERR_clear_error();
    // Resends the last flight if its wait is over and lengthens the next wait; a negative result
    // means that OpenSSL has given up or could not resend.
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
      failLocked(out, "the peer did not answer the handshake");
    } else {
      collectDatagramsLocked(out);
      scheduleRetransmitLocked();
    }
  }
  deliver(std::move(out));
}

void DtlsTransport::onHandshakeDeadline() {
  Output out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TransportState::Connecting) return;
    failLocked(out, "handshake timed out");
  }
  deliver(std::move(out));
}

void DtlsTransport::collectDatagramsLocked(Output& out) {
  // Appends, so that several collections within one step keep the order in which OpenSSL wrote.
  for (auto& datagram : outgoing_) out.datagrams.push_back(std::move(datagram));
  outgoing_.clear();
}

void DtlsTransport::deliver(Output out) {
  // Datagrams go first, so an alert or last flight is on its way before a callback can stop the
  // transport. A refused send is ignored here; the retransmit timer makes up for lost handshake
  // flights.
  for (const auto& datagram : out.datagrams) lower_->send(datagram.data(), datagram.size());
  const Sink sink = sink_;
  if (out.state) {
    if (sink.onState) sink.onState(*out.state);
    // Read only after the first callback, which may have replaced it.
    const Sink rtpSink = rtpSink_;
    if (rtpSink.onState) rtpSink.onState(*out.state);
  }
  if (!sink.onPacket) return;
  for (auto& record : out.records) {
    // state() takes mutex_, one more reason why deliver() must not be called with the lock held.
    if (state() != TransportState::Connected) return;  // stopped by an earlier record's reader
    sink.onPacket(std::move(record), out.arrivalMs);
  }
}

}  // namespace platform::rtc
