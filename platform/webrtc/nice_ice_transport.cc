/*
 * Runs one libnice agent with a single stream and component and carries datagrams between it and a
 * sink. Agent setup, credentials, candidates and teardown run on the network thread, while the
 * observer and the sink are called on the engine thread. States and received datagrams cross
 * between the two as posted tasks that hold only a weak pointer, so a task still queued when the
 * transport goes away does nothing. Calls go start(), optionally setLocalCredentials(), then
 * connect() once, then stop(). mutex_ guards state and addresses, agentMutex_ guards the agent;
 * code holding mutex_ must not go on to take agentMutex_.
 */
#include "platform/webrtc/nice_ice_transport.h"

#include <nice/agent.h>
#include <nice/interfaces.h>

#include "platform/log/log.h"

namespace platform::rtc {
namespace {

// libnice numbers components from 1, and the stream is created with one component, so this is the
// only valid id.
constexpr guint kComponent = 1;
// The largest payload of one IPv4 UDP datagram.
constexpr size_t kMaxDatagram = 65507;
// Each check is sent again after 100, 200, 400 and 800 ms, so libnice gives up on an
// unanswered pair after about 3 s; the connect timeout bounds the whole attempt besides.
constexpr guint kCheckInitialTimeoutMs = 100;
constexpr guint kCheckRetransmissions = 4;
// The priority of a host candidate, as the descriptions announce it.
constexpr guint32 kHostCandidatePriority = 2013266431;
// Datagrams held while connecting: a handshake's first flight, not a stream.
constexpr size_t kMaxHeld = 16;

// Monotonic, so arrival times do not jump when the wall clock is set; only differences between two
// values mean anything.
int64_t steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isFinal(IceState state) { return state == IceState::Failed || state == IceState::Closed; }

std::string addressText(const IceEndpoint& endpoint) {
  return endpoint.address + ":" + std::to_string(endpoint.port);
}

IceEndpoint endpointOf(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, text);
  return {text, static_cast<uint16_t>(nice_address_get_port(&address))};
}

// Text handed out by GLib must go back through g_free, not delete or free.
struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

// Frees the candidates as well as the list nodes; g_slist_free alone would leak each candidate.
struct CandidateListFree {
  void operator()(GSList* list) const {
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
};
using CandidateList = std::unique_ptr<GSList, CandidateListFree>;

struct TextListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_free); }
};
using TextList = std::unique_ptr<GList, TextListFree>;

}  // namespace

// The constructor is private, which rules out make_shared. Every instance must be owned by a
// shared_ptr, because posted tasks reach it through weak_from_this().
std::shared_ptr<NiceIceTransport> NiceIceTransport::create(
    EngineThread* thread, std::shared_ptr<IceNetworkThread> network, NiceIceConfig config) {
  return std::shared_ptr<NiceIceTransport>(
      new NiceIceTransport(thread, std::move(network), std::move(config)));
}

NiceIceTransport::NiceIceTransport(EngineThread* thread, std::shared_ptr<IceNetworkThread> network,
                                   NiceIceConfig config)
    : thread_(thread), network_(std::move(network)), config_(std::move(config)) {}

// By now weak_from_this() yields an expired pointer, so the Closed state set here is reported to
// nobody. An owner that wants to hear of it calls stop() first.
NiceIceTransport::~NiceIceTransport() { stop(); }

// Works once: started_ stays set after a failure, so a second call returns false in either case.
// The agent is stored in agent_ only after its description has been read, so other threads never
// see a half-prepared one.
bool NiceIceTransport::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || isFinal(iceState_)) return false;
    started_ = true;
  }
  bool opened = false;
  // The lambda captures locals by reference and its result is read right after, so this relies on
  // invoke() waiting for the task to finish.
  network_->invoke([&] {
    Agent agent = createAgent();
    if (!agent) return;
    readLocalDescription(agent.get());
    std::lock_guard<std::mutex> lock(agentMutex_);
    agent_ = std::move(agent);
    opened = true;
  });
  if (!opened) setIceState(IceState::Failed);
  return opened;
}

NiceIceTransport::Agent NiceIceTransport::createAgent() {
  const bool lite = config_.role == IceRole::Lite;
  // Consent freshness makes the client notice a remote that stopped answering; a lite agent
  // sends no requests, so it has none.
  Agent agent(nice_agent_new_full(
      network_->context(), NICE_COMPATIBILITY_RFC5245,
      lite ? NICE_AGENT_OPTION_LITE_MODE : NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  // These are variadic arguments, so nothing converts them to the property's type: each must
  // already have the right width, and the list must end in a null pointer. The bool is promoted to
  // int, which is what gboolean is.
  g_object_set(agent.get(), "controlling-mode", !lite, "ice-tcp", FALSE, "stun-initial-timeout",
               kCheckInitialTimeoutMs, "stun-max-retransmissions", kCheckRetransmissions, nullptr);
  // Only a libnice built with UPnP has the property; port mappings are never wanted here.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp"))
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
  // Up to the signal connections below, a failure can simply drop the agent, since nothing in it
  // points back to this object yet.
  if (!addLocalAddresses(agent.get())) return nullptr;
  const guint stream = nice_agent_add_stream(agent.get(), 1);
  if (stream == 0) return nullptr;
  nice_agent_set_port_range(agent.get(), stream, kComponent, config_.minPort, config_.maxPort);
  if (config_.localCredentials && !nice_agent_set_local_credentials(
                                      agent.get(), stream, config_.localCredentials->ufrag.c_str(),
                                      config_.localCredentials->pwd.c_str())) {
    log::write(log::Level::Error, "[RTC] ice: local credentials refused");
    return nullptr;
  }
  // From here on the agent holds a raw pointer to this object, so it has to be let go through
  // releaseAgent().
  g_signal_connect(agent.get(), "component-state-changed", G_CALLBACK(onComponentState), this);
  g_signal_connect(agent.get(), "new-selected-pair-full", G_CALLBACK(onSelectedPair), this);
  nice_agent_attach_recv(agent.get(), stream, kComponent, network_->context(), onReceived, this);
  // Set before gathering because releaseAgent() needs it if gathering fails, and
  // readLocalDescription() reads it next.
  streamId_ = stream;
  if (!nice_agent_gather_candidates(agent.get(), stream)) {
    log::write(log::Level::Error, "[RTC] ice: no local socket could be opened");
    releaseAgent(std::move(agent));
    return nullptr;
  }
  return agent;
}

// One address that does not parse fails the whole setup instead of being skipped. So does an empty
// result, when none are configured and the interface scan finds none.
bool NiceIceTransport::addLocalAddresses(NiceAgent* agent) {
  std::vector<std::string> addresses = config_.localAddresses;
  if (addresses.empty()) {
    TextList found(nice_interfaces_get_local_ips(TRUE));
    for (GList* item = found.get(); item; item = item->next)
      addresses.emplace_back(static_cast<const char*>(item->data));
  }
  for (const auto& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) {
      log::logf(log::Level::Error, "[RTC] ice: not a local address: %s", text.c_str());
      return false;
    }
    nice_agent_add_local_address(agent, &address);
  }
  return !addresses.empty();
}

// Needs no agentMutex_, as start() has not published the agent yet. It can read the candidates
// without waiting for a signal: no STUN or TURN server is set and UPnP is off, so only host
// candidates are gathered.
void NiceIceTransport::readLocalDescription(NiceAgent* agent) {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent, streamId_, &ufrag, &pwd);
  GText ufragText(ufrag), pwdText(pwd);
  std::vector<IceEndpoint> candidates;
  CandidateList list(nice_agent_get_local_candidates(agent, streamId_, kComponent));
  for (GSList* item = list.get(); item; item = item->next)
    candidates.push_back(endpointOf(static_cast<NiceCandidate*>(item->data)->addr));
  std::lock_guard<std::mutex> lock(mutex_);
  // A std::string must not be built from a null pointer, hence the empty text when libnice hands
  // out none.
  localCredentials_ = {ufrag ? ufrag : "", pwd ? pwd : ""};
  localCandidates_ = std::move(candidates);
}

IceCredentials NiceIceTransport::localCredentials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localCredentials_;
}

// Returns false before start() and after stop(), when there is no agent. The copy that
// localCredentials() returns changes only once the agent took the new values, so the two stay in
// step.
bool NiceIceTransport::setLocalCredentials(const IceCredentials& credentials) {
  bool set = false;
  network_->invoke([&] {
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (agent_)
      set = nice_agent_set_local_credentials(agent_.get(), streamId_, credentials.ufrag.c_str(),
                                             credentials.pwd.c_str());
  });
  if (!set) {
    log::write(log::Level::Error, "[RTC] ice: local credentials refused");
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  localCredentials_ = credentials;
  return true;
}

std::vector<IceEndpoint> NiceIceTransport::localCandidates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return localCandidates_;
}

// connecting_ is never cleared, so a transport connects at most once, and a new attempt needs a
// new transport.
bool NiceIceTransport::connect(const IceCredentials& remote,
                               const std::vector<IceEndpoint>& candidates) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || connecting_ || isFinal(iceState_)) return false;
    connecting_ = true;
  }
  // Set before the remote is applied, because libnice may report progress from inside that call;
  // set afterwards, Checking could overwrite a later state.
  setIceState(IceState::Checking);
  bool applied = false;
  network_->invoke([&] { applied = applyRemote(remote, candidates); });
  if (!applied) {
    setIceState(IceState::Failed);
    return false;
  }
  // The timer holds a weak pointer so that it does not keep a dropped transport alive until the
  // timeout.
  std::weak_ptr<NiceIceTransport> weak = weak_from_this();
  thread_->postDelayed(config_.connectTimeout, [weak] {
    if (auto self = weak.lock()) self->failUnlessConnected();
  });
  return true;
}

// With no candidates the result depends on the role: a lite agent waits for the remote's checks,
// while a controlling one would have nothing to check and fails.
bool NiceIceTransport::applyRemote(const IceCredentials& remote,
                                   const std::vector<IceEndpoint>& candidates) {
  std::lock_guard<std::mutex> lock(agentMutex_);
  if (!agent_) return false;
  if (!nice_agent_set_remote_credentials(agent_.get(), streamId_, remote.ufrag.c_str(),
                                         remote.pwd.c_str()))
    return false;
  if (candidates.empty()) return config_.role == IceRole::Lite;
  CandidateList list;
  for (const auto& candidate : candidates) {
    NiceCandidate* remoteCandidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
    // release() must come first: the old nodes become the tail of the new list, and reset() would
    // otherwise free them. The candidate joins the list before its address is parsed, so the early
    // return below frees it too.
    list.reset(g_slist_prepend(list.release(), remoteCandidate));
    if (!nice_address_set_from_string(&remoteCandidate->addr, candidate.address.c_str())) {
      log::logf(log::Level::Error, "[RTC] ice: not a remote address: %s",
                candidate.address.c_str());
      return false;
    }
    nice_address_set_port(&remoteCandidate->addr, candidate.port);
    remoteCandidate->stream_id = streamId_;
    remoteCandidate->component_id = kComponent;
    remoteCandidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    remoteCandidate->priority = kHostCandidatePriority;
    g_strlcpy(remoteCandidate->foundation, "1", sizeof remoteCandidate->foundation);
  }
  // The call returns how many candidates were added, or a negative value on error, so one accepted
  // candidate is enough.
  return nice_agent_set_remote_candidates(agent_.get(), streamId_, kComponent, list.get()) > 0;
}

// May be called repeatedly and from the destructor. Moving the agent out under the lock makes
// later send() calls find none.
void NiceIceTransport::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (iceState_ == IceState::Closed) return;
  }
  Agent agent;
  {
    std::lock_guard<std::mutex> lock(agentMutex_);
    agent = std::move(agent_);
  }
  // agentMutex_ must be free here: setLocalCredentials() and applyRemote() take it on the network
  // thread, and holding it while waiting for that thread could deadlock.
  if (agent) network_->invoke([&] { releaseAgent(std::move(agent)); });
  setIceState(IceState::Closed);
}

// Cut off from the agent before letting go of it, so that no callback reaches this object
// even if something else still holds the agent.
void NiceIceTransport::releaseAgent(Agent agent) {
  g_signal_handlers_disconnect_by_data(agent.get(), this);
  nice_agent_attach_recv(agent.get(), streamId_, kComponent, network_->context(), nullptr, nullptr);
  nice_agent_remove_stream(agent.get(), streamId_);
}

// Turns libnice's component states into IceState. It must not take agentMutex_, because
// applyRemote() holds that lock while calling libnice, which may call back here on the same
// thread.
void NiceIceTransport::onComponentState(NiceAgent*, guint, guint, guint state, gpointer self) {
  auto* transport = static_cast<NiceIceTransport*>(self);
  switch (static_cast<NiceComponentState>(state)) {
    case NICE_COMPONENT_STATE_CONNECTING:
      transport->setIceState(IceState::Checking);
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
      transport->setIceState(IceState::Connected);
      break;
    case NICE_COMPONENT_STATE_READY:
      transport->setIceState(IceState::Completed);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      transport->setIceState(IceState::Failed);
      break;
    // Disconnected is also the state a libnice component begins in, so it counts as a loss only
    // after a connection existed. The lock is dropped before setIceState(), which takes the same
    // non-recursive mutex.
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      bool wasConnected;
      {
        std::lock_guard<std::mutex> lock(transport->mutex_);
        wasConnected = transport->wasConnected_;
      }
      if (wasConnected) transport->setIceState(IceState::Disconnected);
      break;
    }
    default:  // gathering: still new
      break;
  }
}

// Copies both ends out as text and port, so no pointer into libnice's candidates is kept.
void NiceIceTransport::onSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local,
                                      NiceCandidate* remote, gpointer self) {
  auto* transport = static_cast<NiceIceTransport*>(self);
  std::lock_guard<std::mutex> lock(transport->mutex_);
  transport->selectedLocal_ = endpointOf(local->addr);
  transport->selectedRemote_ = endpointOf(remote->addr);
}

void NiceIceTransport::onReceived(NiceAgent*, guint, guint, guint size, gchar* data,
                                  gpointer self) {
  // The buffer is libnice's and valid only during the callback, hence the copy. The time is taken
  // here, so waiting in the engine thread's queue does not count as network delay.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  static_cast<NiceIceTransport*>(self)->deliver(std::vector<uint8_t>(bytes, bytes + size),
                                                steadyNowMs());
}

void NiceIceTransport::deliver(std::vector<uint8_t> datagram, int64_t arrivalMs) {
  std::weak_ptr<NiceIceTransport> weak = weak_from_this();
  thread_->post([weak, datagram = std::move(datagram), arrivalMs]() mutable {
    if (auto self = weak.lock()) self->passUp(std::move(datagram), arrivalMs);
  });
}

// Decided by the state the sink was last given, not by the current one: a datagram must not
// reach a layer above before it learnt that the transport is connected, or it drops it.
void NiceIceTransport::passUp(std::vector<uint8_t> datagram, int64_t arrivalMs) {
  {
    // Nothing goes up once stopped or failed, even what was on its way.
    std::lock_guard<std::mutex> lock(mutex_);
    if (isFinal(iceState_)) return;
  }
  // Bytes are counted only at this point, so held datagrams count when they are handed on and
  // dropped ones not at all.
  if (reportedState_ == TransportState::Connected) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counters_.bytesReceived += datagram.size();
      ++counters_.packetsReceived;
    }
    // Called without mutex_, so the sink may call back into send(), counters() or state().
    if (sink_.onPacket) sink_.onPacket(std::move(datagram), arrivalMs);
    return;
  }
  // A lite agent answers a client's checks before it is told that client's credentials; only
  // once connect() gave them does what arrives belong to this connection. A path that is lost
  // again after it was up holds nothing: what comes then is late, not a first flight.
  if (reportedConnectedOnce_) return;
  bool connecting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connecting = connecting_;
  }
  // The earliest 16 are kept; a 17th is dropped, not swapped for an older one.
  if (connecting && held_.size() < kMaxHeld) held_.push_back({std::move(datagram), arrivalMs});
}

// The observer hears of each ICE state, the sink only of changes in the transport state derived
// from it. reportedState_ is updated before the sink is called and before the held datagrams are
// replayed, as passUp() decides by it. A change to anything but Connected discards what was held.
void NiceIceTransport::onStateReported(IceState state, std::optional<TransportState> changed) {
  if (iceObserver_) iceObserver_(state);
  if (!changed) return;
  reportedState_ = *changed;
  if (sink_.onState) sink_.onState(*changed);
  std::vector<Held> held = std::move(held_);
  held_.clear();
  if (*changed != TransportState::Connected) return;
  reportedConnectedOnce_ = true;
  for (auto& h : held) passUp(std::move(h.datagram), h.arrivalMs);
}

// Once connected, a transport is left alone by this timer, even if the path has been lost again by
// the time it fires.
void NiceIceTransport::failUnlessConnected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wasConnected_ || isFinal(iceState_)) return;
  }
  log::logf(log::Level::Warning, "[RTC] ice: not connected after %lld ms",
            static_cast<long long>(config_.connectTimeout.count()));
  setIceState(IceState::Failed);
}

// After Failed, for example, a late Connected is ignored but Closed is accepted; after Closed
// nothing is. Posting under the lock relies on post() only queueing: run at once,
// onStateReported() could reach passUp(), which locks mutex_ again.
void NiceIceTransport::setIceState(IceState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Failed and closed are final; closed may still follow failed.
  if (state == iceState_ || (isFinal(iceState_) && state != IceState::Closed)) return;
  const TransportState before = transportStateOfIce(iceState_);
  const TransportState after = transportStateOfIce(state);
  iceState_ = state;
  // Never reset, so it means "was connected at some time", which both the timeout and the
  // disconnect handling rely on.
  if (after == TransportState::Connected) wasConnected_ = true;
  // Posted under the lock, so that observers see the states in the order they were set.
  std::weak_ptr<NiceIceTransport> weak = weak_from_this();
  std::optional<TransportState> changed;
  if (before != after) changed = after;
  thread_->post([weak, state, changed] {
    if (auto self = weak.lock()) self->onStateReported(state, changed);
  });
}

void NiceIceTransport::setIceStateObserver(std::function<void(IceState)> observer) {
  // The swap runs on the engine thread, the one that calls the observer, so it needs no lock.
  thread_->invoke([this, &observer] { iceObserver_ = std::move(observer); });
}

IceState NiceIceTransport::iceState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return iceState_;
}

std::optional<IceEndpoint> NiceIceTransport::selectedRemote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedRemote_;
}

IceCounters NiceIceTransport::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Until a pair is selected this is the first gathered candidate, which need not be the address
// finally used; empty when there is none.
std::string NiceIceTransport::localAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selectedLocal_) return addressText(*selectedLocal_);
  return localCandidates_.empty() ? "" : addressText(localCandidates_.front());
}

std::string NiceIceTransport::remoteAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selectedRemote_ ? addressText(*selectedRemote_) : "";
}

void NiceIceTransport::setSink(Sink sink) {
  thread_->invoke([this, &sink] { sink_ = std::move(sink); });
}

bool NiceIceTransport::send(const uint8_t* data, size_t size) {
  // The size bound also keeps the casts to guint and gint below from losing bits.
  if (size == 0 || size > kMaxDatagram || state() != TransportState::Connected) return false;
  bool sent;
  {
    // Held across the libnice call so that stop() cannot take the agent away in the middle of a
    // send.
    std::lock_guard<std::mutex> lock(agentMutex_);
    if (!agent_) return false;
    // libnice returns the bytes sent, or a negative value on failure. Anything but the full size
    // counts as not sent, and nothing is queued or retried.
    sent = nice_agent_send(agent_.get(), streamId_, kComponent, static_cast<guint>(size),
                           reinterpret_cast<const gchar*>(data)) == static_cast<gint>(size);
  }
  if (sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.bytesSent += size;
    ++counters_.packetsSent;
  }
  return sent;
}

// The current state, which may be ahead of what the sink has been told, since reports still have
// to pass through the engine thread's queue.
TransportState NiceIceTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transportStateOfIce(iceState_);
}

}  // namespace platform::rtc
