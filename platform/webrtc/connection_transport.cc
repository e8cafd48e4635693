/*
 * Builds, runs and takes down the transport stack of one connection: an ICE path at the bottom,
 * DTLS or a packet demultiplexer above it, then SRTP for media and an SCTP link for data. start
 * posts to the worker, where the first call builds the layers and later ones update them. Packets
 * and state changes rise through the sinks to the observer, which is called with the mutex
 * released; outgoing packets enter at the SRTP layer or the link. The mutex guards the state
 * shared between threads, and stop is final.
 */
#include "platform/webrtc/connection_transport.h"

#include "platform/log/log.h"
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/simulated_ice_transport.h"

namespace platform::rtc {

std::shared_ptr<ConnectionTransport> ConnectionTransport::create(
    std::shared_ptr<EngineContext> context, Observer observer) {
  return std::shared_ptr<ConnectionTransport>(
      new ConnectionTransport(std::move(context), std::move(observer)));
}

ConnectionTransport::ConnectionTransport(std::shared_ptr<EngineContext> context, Observer observer)
    : context_(std::move(context)), observer_(std::move(observer)) {}

// After an explicit stop this returns at once, because stopped_ is already set.
ConnectionTransport::~ConnectionTransport() { stop(); }

// Has to come before gather or start: the agent takes its role when it is opened, and a later
// change does not reach it.
void ConnectionTransport::setLite(bool lite) {
  std::lock_guard<std::mutex> lock(mutex_);
  lite_ = lite;
}

void ConnectionTransport::setCheckTimeoutMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkTimeoutMs_ = ms;
}

std::vector<IceEndpoint> ConnectionTransport::gather(const IceCredentials& local) {
  // Only the UDP network has candidates to list. Asking for them opens the agent, and build later
  // uses that same agent, so the ports already announced stay valid.
  if (context_->networkSettings().network != PacketNetwork::Udp) return {};
  auto nice = openNice(local);
  return nice ? nice->localCandidates() : std::vector<IceEndpoint>{};
}

// The agent, opened once with the credentials the first local description was written with.
std::shared_ptr<NiceIceTransport> ConnectionTransport::openNice(const IceCredentials& local) {
  const PacketNetworkSettings settings = context_->networkSettings();
  NiceIceConfig config;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After stop this returns null, since stop has moved the agent out.
    if (nice_ || stopped_) return nice_;
    config.role = lite_ ? IceRole::Lite : IceRole::Controlling;
    config.connectTimeout = std::chrono::milliseconds(checkTimeoutMs_);
  }
  config.localAddresses = {settings.udpAddress};
  config.minPort = settings.udpPortMin;
  config.maxPort = settings.udpPortMax;
  config.localCredentials = local;
  auto nice = NiceIceTransport::create(&context_->worker, context_->iceNetwork(), config);
  // An agent without a socket is kept all the same; build looks for the Failed state after
  // connecting and reports it.
  if (!nice->start())
    log::logf(log::Level::Error, "[RTC] ice: no UDP socket on %s", settings.udpAddress.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock was released while the agent opened, so another call may have stored one or stop may
  // have run. The first agent stored wins, and niceCredentials_ always belongs to it.
  if (!nice_ && !stopped_) {
    nice_ = nice;
    niceCredentials_ = local;
  }
  return nice_;
}

void ConnectionTransport::start(ConnectionTransportParams params) {
  // The queued task holds only a weak pointer: it does not keep a dropped connection alive, and
  // does nothing if the object has gone.
  std::weak_ptr<ConnectionTransport> weak = weak_from_this();
  context_->worker.post([weak, params = std::move(params)] {
    if (auto self = weak.lock()) self->build(params);
  });
}

void ConnectionTransport::build(const ConnectionTransportParams& params) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // A further start on the same connection only applies what changed; update relies on the lock
    // taken here.
    if (started_) {
      update(params);
      return;
    }
    started_ = true;
    keyExchange_ = params.keyExchange;
    local_ = params.local;
    remote_ = params.remote;
    sdesKeys_ = params.sdesKeys;
  }
  Layers layers;
  layers.ice = makeIce(params);
  // No path means that stop ran in the meantime, so there is nothing to build.
  if (!layers.ice) return;
  // Null on the UDP path; connectIce and update use this to tell the two kinds of path apart.
  layers.simulated = std::dynamic_pointer_cast<SimulatedIceTransport>(layers.ice);
  std::weak_ptr<ConnectionTransport> weak = weak_from_this();
  // This object owns the layers, so a strong pointer in their callbacks would form a cycle and
  // neither would be freed.
  layers.ice->setIceStateObserver([weak](IceState state) {
    if (auto self = weak.lock()) self->onIceState(state);
  });
  if (params.keyExchange == KeyExchange::Dtls)
    buildDtls(layers, params);
  else
    buildDemultiplexed(layers, params);
  layers.srtp->setSink(
      sinkInto(weak, &ConnectionTransport::onMediaPacket, &ConnectionTransport::onMediaState));
  layers.link->setSink(
      sinkInto(weak, &ConnectionTransport::onDataPacket, &ConnectionTransport::onDataState));
  // Started after both sinks are set, so that what the link reports has a receiver.
  layers.link->start();
  bool stoppedMeanwhile;
  {
    // stop may have run during the build and found layers_ empty. In that case these layers are
    // taken down here; otherwise they become visible to the senders and to stats.
    std::lock_guard<std::mutex> lock(mutex_);
    stoppedMeanwhile = stopped_;
    if (!stoppedMeanwhile) layers_ = layers;
  }
  // Outside the lock: the layers report their closing to this object as they stop.
  if (stoppedMeanwhile) {
    tearDown(std::move(layers));
    return;
  }
  // Connecting comes after the layers are stored: connectIce reads them back, and onDataState
  // needs them to key SRTP when the handshake completes.
  connectIce(params);
  // A path that could not even open its sockets reports nothing of its own.
  if (layers.ice->iceState() == IceState::Failed) onIceState(IceState::Failed);
}

std::shared_ptr<IcePacketTransport> ConnectionTransport::makeIce(
    const ConnectionTransportParams& params) {
  if (context_->networkSettings().network == PacketNetwork::Udp) {
    auto nice = openNice(params.local);
    if (!nice) return nullptr;
    IceCredentials opened;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      opened = niceCredentials_;
    }
    // A local description written by the application may carry other credentials than the
    // ones the sockets were opened with; the checks must use its.
    if (opened.ufrag != params.local.ufrag || opened.pwd != params.local.pwd)
      nice->setLocalCredentials(params.local);
    return nice;
  }
  auto simulated = SimulatedIceTransport::create(&context_->worker);
  // Guards lite_ and checkTimeoutMs_, which the setters may change from another thread.
  std::lock_guard<std::mutex> lock(mutex_);
  simulated->setAcceptAnyRemote(lite_);
  simulated->setCheckTimeoutMs(checkTimeoutMs_);
  return simulated;
}

void ConnectionTransport::buildDtls(Layers& layers, const ConnectionTransportParams& params) {
  DtlsTransport::Config config;
  if (!params.dtlsRole)
    log::write(log::Level::Error, "[RTC] dtls: the descriptions agree on no handshake role");
  config.role = params.dtlsRole.value_or(DtlsRole::Client);
  config.remoteFingerprint = params.dtlsRole ? params.remoteFingerprint : std::string();
  layers.dtls =
      DtlsTransport::create(&context_->worker, layers.ice, context_->certificate(), config);
  // Has no keys yet: onDataState sets them once the handshake has finished.
  layers.srtp = SrtpTransport::create(&context_->worker, layers.dtls->rtpTransport());
  layers.link = SctpPacketLink::create(&context_->worker, layers.dtls);
  // Started last, when SRTP and the link are already attached above it.
  layers.dtls->start();
}

void ConnectionTransport::buildDemultiplexed(Layers& layers,
                                             const ConnectionTransportParams& params) {
  layers.demux = PacketDemultiplexer::create(&context_->worker, layers.ice);
  layers.srtp = SrtpTransport::create(&context_->worker, layers.demux->rtpTransport());
  layers.link = SctpPacketLink::create(&context_->worker, layers.demux->sctpTransport());
  // Three cases: no key exchange sends media unencrypted, SDES keys go to both SRTP and the link,
  // and SDES without keys is logged and leaves both unkeyed.
  if (params.keyExchange == KeyExchange::None) {
    layers.srtp->setUnencrypted();
  } else if (params.sdesKeys) {
    layers.srtp->setKeys(*params.sdesKeys);
    layers.link->setSdesKeys(*params.sdesKeys);
  } else {
    log::write(log::Level::Error, "[RTC] srtp: the descriptions carry no usable crypto lines");
  }
  layers.demux->start();
}

void ConnectionTransport::connectIce(const ConnectionTransportParams& params) {
  const Layers current = layers();
  // The simulated path takes both sides' credentials here. The UDP agent already has the local
  // ones from openNice or makeIce and needs only the remote ones.
  if (current.simulated) {
    current.simulated->start(params.local.ufrag, params.local.pwd, params.remote.ufrag,
                             params.remote.pwd);
    return;
  }
  // makeIce returns just two kinds of path, so one that is not simulated is the UDP agent.
  auto nice = std::static_pointer_cast<NiceIceTransport>(current.ice);
  bool lite;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lite = lite_;
  }
  // A lite agent learns the client's address from its checks.
  nice->connect(params.remote, lite ? std::vector<IceEndpoint>{} : params.remoteCandidates);
}

// Called with the lock held.
void ConnectionTransport::update(const ConnectionTransportParams& params) {
  // SRTP is keyed again only if either direction's key differs from the last ones applied, so a
  // repeated description leaves it alone. The link is handed the keys each time.
  if (params.sdesKeys && keyExchange_ == KeyExchange::Sdes && layers_.srtp &&
      (!sdesKeys_ || sdesKeys_->local != params.sdesKeys->local ||
       sdesKeys_->remote != params.sdesKeys->remote)) {
    sdesKeys_ = params.sdesKeys;
    layers_.srtp->setKeys(*params.sdesKeys);
  }
  if (params.sdesKeys && keyExchange_ == KeyExchange::Sdes && layers_.link)
    layers_.link->setSdesKeys(*params.sdesKeys);
  // A difference in any of the four values counts as an ICE restart.
  const bool sameIce = params.local.ufrag == local_.ufrag && params.local.pwd == local_.pwd &&
                       params.remote.ufrag == remote_.ufrag && params.remote.pwd == remote_.pwd;
  if (sameIce) return;
  // Only the simulated path can restart. On UDP the stored credentials stay as they were, so
  // another update with the new ones warns again.
  if (!layers_.simulated) {
    log::write(log::Level::Warning, "[RTC] ice: new credentials on a running UDP path ignored");
    return;
  }
  local_ = params.local;
  remote_ = params.remote;
  layers_.simulated->start(local_.ufrag, local_.pwd, remote_.ufrag, remote_.pwd);
}

void ConnectionTransport::onIceState(IceState state) {
  if (stopped()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept for onDataState, which must tell a lost path from a failed handshake.
    iceFailed_ = state == IceState::Failed;
  }
  if (observer_.onIceState) observer_.onIceState(state);
}

void ConnectionTransport::onMediaPacket(std::vector<uint8_t> packet, int64_t arrivalMs) {
  if (!stopped() && observer_.onMediaPacket) observer_.onMediaPacket(std::move(packet), arrivalMs);
}

void ConnectionTransport::onMediaState(TransportState state) {
  if (state != TransportState::Connected || stopped()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Readiness is reported once; a later reconnection does not repeat it.
    if (mediaReady_) return;
    mediaReady_ = true;
  }
  if (observer_.onMediaReady) observer_.onMediaReady();
}

void ConnectionTransport::onDataPacket(std::vector<uint8_t> packet, int64_t) {
  if (!stopped() && observer_.onDataPacket) observer_.onDataPacket(std::move(packet));
}

// The SCTP link takes the state of the layer below it: in the dtls mode that is the
// handshake's, which also keys SRTP.
void ConnectionTransport::onDataState(TransportState state) {
  if (stopped()) return;
  Layers current;
  bool first = false, securityFailed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = layers_;
    if (state == TransportState::Connected && !dataReady_) first = dataReady_ = true;
    // The link failed while the path below it did not, so the DTLS handshake is to blame. When ICE
    // itself has failed, the observer hears of it through onIceState alone.
    securityFailed = state == TransportState::Failed && keyExchange_ == KeyExchange::Dtls &&
                     !iceFailed_ && current.ice && current.ice->state() != TransportState::Failed;
  }
  if (first && current.dtls) {
    // The keys can be exported only after the handshake. They are set before onDataReady is
    // called, so an observer that sends media from there finds SRTP keyed.
    auto exported = current.dtls->srtpKeys();
    auto keys = exported ? srtpKeysFromDtls(*exported) : std::nullopt;
    if (keys)
      current.srtp->setKeys(*keys);
    else
      log::write(log::Level::Error, "[RTC] dtls: no SRTP profile agreed");
  }
  if (first && observer_.onDataReady) observer_.onDataReady();
  if (securityFailed && observer_.onSecurityFailed) observer_.onSecurityFailed();
}

bool ConnectionTransport::sendMedia(const uint8_t* data, size_t size) {
  auto srtp = layer(&Layers::srtp);
  // False before the layers are built, after stop, or when SRTP does not take the packet.
  return srtp && srtp->send(data, size);
}

bool ConnectionTransport::sendData(const uint8_t* data, size_t size) {
  auto link = layer(&Layers::link);
  return link && link->send(data, size);
}

ConnectionTransportStats ConnectionTransport::stats() const {
  ConnectionTransportStats stats;
  // The copy shares ownership of the layers, so they stay alive while they are queried without the
  // lock, even if stop runs meanwhile.
  const Layers current = layers();
  // Before the build and after stop the caller gets default values.
  if (!current.ice) return stats;
  stats.counters = current.ice->counters();
  stats.localAddress = current.ice->localAddress();
  stats.remoteAddress = current.ice->remoteAddress();
  stats.active = current.ice->state() == TransportState::Connected;
  if (current.srtp) stats.srtpDrops = current.srtp->dropCounts();
  return stats;
}

void ConnectionTransport::stop() {
  Layers layers;
  std::shared_ptr<NiceIceTransport> nice;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Taken out under the lock, so exactly one caller tears the layers down and other threads find
    // none from here on.
    layers = std::move(layers_);
    layers_ = {};
    nice = std::move(nice_);
  }
  if (!layers.ice) layers.ice = nice;  // opened for the descriptions, never connected
  if (!layers.ice) return;
  // Waits for the worker rather than leaving the layers to a task of its own: they know their
  // engine thread only by address, so they must be gone before the context can go. The worker
  // never waits for the thread that closes a connection.
  context_->worker.invoke([&layers] { tearDown(std::move(layers)); });
}

// Top first, each layer unregistering from the one below it.
void ConnectionTransport::tearDown(Layers layers) {
  if (layers.link) layers.link->stop();
  if (layers.srtp) layers.srtp->stop();
  if (layers.dtls) layers.dtls->stop();
  if (layers.demux) layers.demux->stop();
  if (layers.ice) {
    // Cleared before the path stops, so that its closing is not reported as a change of state.
    layers.ice->setIceStateObserver({});
    layers.ice->stop();
    layers.ice->setSink({});
  }
}

// Takes the lock itself, as layers() does, so neither may be called with mutex_ held.
bool ConnectionTransport::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

ConnectionTransport::Layers ConnectionTransport::layers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return layers_;
}

}  // namespace platform::rtc
