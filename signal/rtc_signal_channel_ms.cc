// Set-up, configuration, the WebSocket and its events, the send paths, log-in, keep-alive and
// closing of the signalling channel.
#include "signal/rtc_signal_channel_ms.h"

#include <utility>

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_key_exchange.h"
#include "platform/log/log.h"
#include "sdk/model/live_server_info.h"
#include "sdk/model/rtc_room_events.h"
#include "sdk/model/rtc_room_user_info.h"
#include "signal/rtc_janus_transaction.h"
#include "signal/rtc_sdk_version.h"
#include "signal/rtc_signal_channel_internal.h"
#include "signal/rtc_transaction_table.h"

using platform::log::Level;

namespace {

// A function-local static is built on first use, so the factory can be set even while other static
// objects are still being initialized.
std::mutex& factoryMutex() {
  static std::mutex mu;
  return mu;
}

// Guarded by factoryMutex. An empty slot means that setupWithURL creates the socket with
// platform::WebSocket::create.
RtcSignalChannelMS::WebSocketFactory& factorySlot() {
  static RtcSignalChannelMS::WebSocketFactory factory;
  return factory;
}

constexpr double kKeepAliveIntervalSeconds = 10.0;

// The delegate (the session client) takes the calls posted to it on the main queue.
const platform::OwnerQueue<RtcSignalChannelDelegate>& delegateQueue() {
  // Never destroyed: sockets and engine threads may still post while the process exits.
  static const auto* queue =
      new platform::OwnerQueue<RtcSignalChannelDelegate>(platform::DispatchQueue::main());
  return *queue;
}

}  // namespace

// "mids" is sent even when there are none: id 7 without mids gives {"id":7,"mids":[]}, since the
// list starts as an array and not as null.
Json::Value RtcFeedEntry::toJson() const {
  Json::Value entry(Json::objectValue);
  entry["id"] = Json::Int64(id);
  Json::Value list(Json::arrayValue);
  for (const auto& mid : mids) list.append(mid);
  entry["mids"] = list;
  return entry;
}

// The table exists from the start, so the send paths can use it before setupWithURL has run.
RtcSignalChannelMS::RtcSignalChannelMS() : transDict_(std::make_shared<RtcTransactionTable>()) {}

// closingSocket_ is closed as well, because a socket given up by closeSocket stays there until its
// close event arrives.
RtcSignalChannelMS::~RtcSignalChannelMS() {
  if (keepAliveTimer_) keepAliveTimer_->invalidate();
  if (socket_) socket_->close();
  if (closingSocket_) closingSocket_->close();
}

const platform::OwnerQueue<RtcSignalChannelMS>& RtcSignalChannelMS::ownerQueue() {
  // Never destroyed, as the main queue itself.
  static const auto* queue =
      new platform::OwnerQueue<RtcSignalChannelMS>(platform::DispatchQueue::main());
  return *queue;
}

// Takes effect at the next setupWithURL; a socket that already exists is kept.
void RtcSignalChannelMS::setWebSocketFactory(WebSocketFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factorySlot() = std::move(factory);
}

// Starts a new session on this object: drops the ids, lists and transactions of the last one and
// replaces its socket and timer. It does not connect; setupSignaleChannel does. The media server
// address, server URL, KCP flag, audio level settings and stream infos survive, while the debug
// log and key exchange method are reset, so those two must be set after this call. The channel
// must be owned by a shared_ptr, or the weak references taken here are empty.
void RtcSignalChannelMS::setupWithURL(const std::string& url,
                                      std::weak_ptr<RtcSignalChannelDelegate> delegate,
                                      const std::string& appId, const std::string& tokenStr,
                                      const std::string& roomName, int64_t userId,
                                      const std::string& userNick,
                                      std::shared_ptr<RtcSignalSettings> settings) {
  std::shared_ptr<platform::WebSocket> oldSocket;
  std::shared_ptr<RTCTimerProxy> oldTimer;
  {
    StateLock lock(*this);
    url_ = url;
    appId_ = appId;
    tokenStr_ = tokenStr.empty() ? "notoken" : tokenStr;
    roomName_ = roomName;
    userId_ = userId;
    nickName_ = userNick.empty() ? "ios_client" : userNick;

    isSubscribeJoining_ = false;
    isSubscribing_ = false;
    isUnSubscribing_ = false;
    isSocketOpen_ = false;
    roomId_.reset();
    sessionId_.reset();
    handleIdPublisher_.reset();
    handleIdSubScriber_.reset();
    attribute_.reset();

    remoteUserInfoList_.clear();
    rounds_.clear();
    pendingSubscriberList_.clear();
    pendingUnSubscriberList_.clear();
    rtcRoomUserList_.clear();
    refFeedListCur_.clear();
    refFeedListNext_.clear();
    refFeedListUnScribeCur_.clear();
    refFeedListUnscribeNext_.clear();
    // With a fresh table, an answer to a request of the earlier session finds no transaction to
    // complete.
    transDict_ = std::make_shared<RtcTransactionTable>();

    rtcSignalQueue_ = platform::DispatchQueue::create("rtc.signal");
    enableDebugLog_ = false;
    delegate_ = std::move(delegate);
    settings_ = std::move(settings);

    platform::WebSocketOptions options;
    options.protocols = {"janus-protocol"};
    if (settings_) options.extraCaFile = settings_->signalCaFile();
    WebSocketFactory factory;
    {
      // The factory is copied out and called after factoryMutex is released, so a factory that
      // itself calls setWebSocketFactory does not deadlock.
      std::lock_guard<std::mutex> flock(factoryMutex());
      factory = factorySlot();
    }
    std::weak_ptr<platform::WebSocketDelegate> receiver = weak_from_this();
    oldSocket = std::move(socket_);
    socket_ = factory ? factory(url, options, receiver)
                      : platform::WebSocket::create(url, options, receiver);
  }
  // The old socket is closed once the state lock is released, so its close does not run inside the
  // locked section.
  if (oldSocket) oldSocket->close();
  // Ends waits of the earlier session, whose timeouts would otherwise mark the new one as failed.
  endAwaitedReplies();

  setChannelState(RtcSignalChannelStateConnecting);

  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  // The timer repeats from now on, but sendKeepalive stays silent until a session id is known. The
  // weak reference keeps the timer from prolonging the channel's life.
  auto timer = RTCTimerProxy::initWithInterval(kKeepAliveIntervalSeconds, true, [weak] {
    if (auto self = weak.lock()) self->sendKeepalive();
  });
  {
    StateLock lock(*this);
    oldTimer = std::move(keepAliveTimer_);
    keepAliveTimer_ = std::move(timer);
    keyExchangeMethod_ = 1;
  }
  if (oldTimer) oldTimer->invalidate();
}

void RtcSignalChannelMS::setAudioLevelEnable(bool enable, int32_t topCount) {
  StateLock lock(*this);
  audioLevelEnable_ = enable;
  audioLevelTopCount_ = topCount;
}

void RtcSignalChannelMS::enableDebugLog(bool enable) {
  StateLock lock(*this);
  enableDebugLog_ = enable;
}

// setupWithURL puts the method back to 1, so a value set before it is lost. The log-in, the join
// and the reading of the join reply use the value current at that moment.
void RtcSignalChannelMS::setKeyExchangeMethod(int32_t method) {
  StateLock lock(*this);
  keyExchangeMethod_ = method;
}

int64_t RtcSignalChannelMS::getSdpSemantics() { return 1; }

void RtcSignalChannelMS::setMediaServerIp(const std::string& ip) {
  StateLock lock(*this);
  janusIp_ = ip;
}

void RtcSignalChannelMS::setServerUrl(const std::string& url) {
  StateLock lock(*this);
  serverUrl_ = url;
}

void RtcSignalChannelMS::setKcpMode(bool kcpMode) {
  StateLock lock(*this);
  isKcpMode_ = kcpMode;
}

// Becomes true when setupSignaleChannel asks the socket to open, ahead of webSocketDidOpen. The
// send paths go by signalChannelStates_ instead.
bool RtcSignalChannelMS::isSocketOpen() {
  StateLock lock(*this);
  return isSocketOpen_;
}

bool RtcSignalChannelMS::isCreateRoom() {
  StateLock lock(*this);
  return isCreateRoom_;
}

void RtcSignalChannelMS::setIsCreateRoom(bool isCreateRoom) {
  StateLock lock(*this);
  isCreateRoom_ = isCreateRoom;
}

std::shared_ptr<RtcSignalChannelDelegate> RtcSignalChannelMS::delegate() {
  StateLock lock(*this);
  return delegate_.lock();
}

void RtcSignalChannelMS::setDelegate(std::weak_ptr<RtcSignalChannelDelegate> delegate) {
  StateLock lock(*this);
  delegate_ = std::move(delegate);
}

int64_t RtcSignalChannelMS::signalChannelStates() {
  StateLock lock(*this);
  return signalChannelStates_;
}

// Changes the stored state without telling the delegate, unlike setChannelState. The value
// matters: sendTransaction sends only in the open state.
void RtcSignalChannelMS::setSignalChannelStates(int64_t state) {
  StateLock lock(*this);
  signalChannelStates_ = state;
}

std::shared_ptr<LiveServerInfo> RtcSignalChannelMS::roomTransInfo() {
  StateLock lock(*this);
  return roomTransInfo_;
}

void RtcSignalChannelMS::setRoomTransInfo(std::shared_ptr<LiveServerInfo> info) {
  StateLock lock(*this);
  roomTransInfo_ = std::move(info);
}

std::shared_ptr<LiveServerInfo> RtcSignalChannelMS::anchorTransInfo() {
  StateLock lock(*this);
  return anchorTransInfo_;
}

void RtcSignalChannelMS::setAnchorTransInfo(std::shared_ptr<LiveServerInfo> info) {
  StateLock lock(*this);
  anchorTransInfo_ = std::move(info);
}

std::optional<int64_t> RtcSignalChannelMS::getRoomID() {
  StateLock lock(*this);
  return roomId_;
}

std::optional<int64_t> RtcSignalChannelMS::getSessionID() {
  StateLock lock(*this);
  return sessionId_;
}

// Only the local user's id gives the publisher handle. If the local id is 42, then 42 gives that
// handle, while 43 or no id gives the subscriber handle. Either can be absent before the join
// reply.
std::optional<int64_t> RtcSignalChannelMS::getHandleIDByUserID(std::optional<int64_t> userId) {
  StateLock lock(*this);
  if (userId && *userId == userId_) return handleIdPublisher_;
  return handleIdSubScriber_;
}

// One thread may take the lock several times; lockDepth_ counts the levels, and the outermost one
// records the thread so that callDelegate can tell whether its caller holds the lock.
RtcSignalChannelMS::StateLock::StateLock(const RtcSignalChannelMS& channel) : channel_(channel) {
  channel_.mu_.lock();
  if (channel_.lockDepth_++ == 0) channel_.lockOwner_.store(std::this_thread::get_id());
}

RtcSignalChannelMS::StateLock::~StateLock() { unlock(); }

// Gives the lock back once, early or from the destructor, with held_ guarding against a second
// release. At depth 2 it only steps down to 1; the release that reaches 0 also runs the delegate
// calls queued meanwhile.
void RtcSignalChannelMS::StateLock::unlock() {
  if (!held_) return;
  held_ = false;
  if (--channel_.lockDepth_ > 0) {
    channel_.mu_.unlock();
    return;
  }
  // The queue is emptied and the owner cleared while the mutex is still held; afterwards another
  // thread may already be writing both. The calls then run unlocked, in the order they were
  // queued, so a delegate may call back into the channel.
  std::vector<std::function<void()>> calls = std::move(channel_.delayedCalls_);
  channel_.delayedCalls_.clear();
  channel_.lockOwner_.store(std::thread::id());
  channel_.mu_.unlock();
  for (auto& call : calls) call();
}

// Calls the delegate on the current thread but never under the state lock: at once if this thread
// does not hold it, otherwise when its outermost StateLock is released. The delegate is looked up
// at the time of the call, so one that is gone by then is skipped. The call keeps a plain this, so
// the channel must outlive the lock.
void RtcSignalChannelMS::callDelegate(std::function<void(RtcSignalChannelDelegate&)> call) {
  auto run = [this, call = std::move(call)] {
    if (auto d = delegate()) call(*d);
  };
  // The comparison is sound without the lock, because only this thread can have stored its own id.
  // When it matches, the lock is held and delayedCalls_ may be changed.
  if (lockOwner_.load() == std::this_thread::get_id()) {
    delayedCalls_.push_back(std::move(run));  // this thread holds the lock
    return;
  }
  run();
}

// Hands the call to the main queue, for use from any thread. The receiver is the delegate set at
// this moment; a later setDelegate does not redirect it.
void RtcSignalChannelMS::postToDelegate(std::function<void(RtcSignalChannelDelegate&)> call) {
  std::weak_ptr<RtcSignalChannelDelegate> weak;
  {
    StateLock lock(*this);
    weak = delegate_;
  }
  if (!weak.lock()) return;
  delegateQueue().post(std::move(weak), std::move(call));
}

// The state is stored before the notice is posted, so sends are judged by the new state at once.
// By the time the delegate hears of it, the stored state may have moved on, which is why the value
// travels with the call.
void RtcSignalChannelMS::setChannelState(int64_t state) {
  {
    StateLock lock(*this);
    signalChannelStates_ = state;
  }
  postToDelegate([state](RtcSignalChannelDelegate& d) { d.onChannelEstablishWithState(state); });
}

// The settings object is asked after the lock is released; the copied pointer keeps it alive if
// setupWithURL swaps it meanwhile.
bool RtcSignalChannelMS::pruneSignal() const {
  std::shared_ptr<RtcSignalSettings> settings;
  {
    StateLock lock(*this);
    settings = settings_;
  }
  return settings && settings->enablePruneSignal();
}

// Opens the socket prepared by setupWithURL, on the main queue. If closeSocket took the socket
// away before the task runs, nothing is opened.
void RtcSignalChannelMS::setupSignaleChannel() {
  ownerQueue().post(weak_from_this(), [](RtcSignalChannelMS& self) {
    std::shared_ptr<platform::WebSocket> socket;
    {
      StateLock lock(self);
      socket = self.socket_;
      if (socket) self.isSocketOpen_ = true;
    }
    if (!socket) return;
    platform::log::write(Level::Info, "signal socket open");
    socket->open();
  });
}

// The open state must be set before sendLogin, since sendTransaction refuses in any other state.
void RtcSignalChannelMS::webSocketDidOpen() {
  ownerQueue().check();
  platform::log::write(Level::Info, "socket channel is opened");
  setChannelState(RtcSignalChannelStateOpen);
  std::shared_ptr<RtcSignalSettings> settings;
  {
    StateLock lock(*this);
    settings = settings_;
  }
  // With pruned signalling no log-in goes out from here.
  if (!settings || !settings->enablePruneSignal()) {
    sendLogin();
    return;
  }
  // A pruned session with neither audio nor video raises the local joined events right here,
  // without waiting for a server reply.
  if (!settings->hasAudio() && !settings->hasVideo()) {
    std::shared_ptr<RtcRoomUserInfo> user;
    {
      StateLock lock(*this);
      user = std::make_shared<RtcRoomUserInfo>(RtcRoomUserInfo::initWithUserID(userId_, nickName_));
    }
    user->remote = false;
    user->remotePushing = true;
    raiseRoomEvent(RtcRoomEventTypeLocalJoined, user);
    raiseRoomEvent(RtcRoomEventTypeLocalJoinedCopy,
                   std::make_shared<RtcRoomUserInfo>(user->copy()));
  }
}

// Cancels the log-in and publish waits, so that a connection that ends or is replaced is not
// followed by a timeout failure.
void RtcSignalChannelMS::endAwaitedReplies() {
  loginReply_.end();
  publishReply_.end();
}

// The waits end before the state changes, so the delegate hears of the broken connection and not
// also of a log-in timeout. A lost connection is told apart from other failures by its code.
void RtcSignalChannelMS::webSocketDidFail(int code, const std::string& reason) {
  ownerQueue().check();
  platform::log::logf(Level::Error, "socket channel didFailWithError %s (code %d)",
                      platform::log::maskSecretsInText(reason).c_str(), code);
  endAwaitedReplies();
  setChannelState(code == platform::WebSocket::kConnectionLostCode ? RtcSignalChannelStateLost
                                                                   : RtcSignalChannelStateFailed);
}

// Completes what closeSocket began, and also handles a close that the channel did not ask for.
// Only here does the state become closed.
void RtcSignalChannelMS::webSocketDidClose(int code, const std::string& reason) {
  ownerQueue().check();
  platform::log::logf(Level::Info, "socket channel closed with code %ld  %s", long(code),
                      platform::log::maskSecretsInText(reason).c_str());
  stopKeepAliveTimer();
  endAwaitedReplies();
  setChannelState(RtcSignalChannelStateClosed);
  // Declared outside the locked block, so the last reference to the socket goes when this method
  // returns, after the lock is released.
  std::shared_ptr<platform::WebSocket> closed;
  {
    StateLock lock(*this);
    closed = std::move(closingSocket_);
  }
}

// An empty result means the envelope could not be written as JSON; sendTransaction then reports
// failure.
std::string RtcSignalChannelMS::jsonTextForSending(const Json::Value& envelope) {
  auto text = platform::jsonCompact(envelope);
  if (!text) return {};
  bool debug;
  {
    StateLock lock(*this);
    debug = enableDebugLog_;
  }
  if (debug) {
    platform::log::logf(Level::Info, "Sent janus message is(%d) %s", int(text->size()),
                        signal_internal::forLog(*text).c_str());
  }
  return *text;
}

// The common way out for messages. True means that the text was handed to the socket, not that the
// server has it. False means that nothing was sent: no transaction, no socket, a channel that is
// not open, or an envelope that could not be built.
bool RtcSignalChannelMS::sendTransaction(const std::shared_ptr<RtcJanusTransaction>& transaction,
                                         const Json::Value& body, const Json::Value& info) {
  if (!transaction) return false;
  std::shared_ptr<platform::WebSocket> socket;
  std::optional<int64_t> sessionId;
  {
    StateLock lock(*this);
    if (!socket_ || signalChannelStates_ != RtcSignalChannelStateOpen) return false;
    // Copied so that the socket stays alive through the send even if closeSocket runs on another
    // thread, and so that send is called without the lock.
    socket = socket_;
    sessionId = sessionId_;
  }
  auto envelope = transaction->getSignalMessageDictWithSessionId(sessionId, body, info);
  if (!envelope) return false;
  std::string text = jsonTextForSending(*envelope);
  if (text.empty()) return false;
  socket->send(text);
  return true;
}

bool RtcSignalChannelMS::sendPrunableTransaction(
    const std::shared_ptr<RtcJanusTransaction>& transaction, const Json::Value& body,
    const Json::Value& info) {
  // Reports success though nothing is sent, so callers do not take a pruned message for a failed
  // one.
  if (pruneSignal()) return true;
  return sendTransaction(transaction, body, info);
}

// For requests whose answer is looked up by transaction. The entry goes in before the send, since
// the answer may arrive before the send returns, and comes out again if the send fails.
bool RtcSignalChannelMS::sendAwaitedTransaction(
    const std::shared_ptr<RtcJanusTransaction>& transaction, const Json::Value& body,
    const Json::Value& info) {
  transDict_->add(transaction);
  if (sendPrunableTransaction(transaction, body, info)) return true;
  transDict_->remove(transaction->tid());
  return false;
}

// Log-in of the unpruned mode. The message is put together under one lock, so its fields belong to
// the same state; sending happens after the release. Empty optional values are left out rather
// than sent as empty strings.
void RtcSignalChannelMS::sendLogin() {
  Json::Value body(Json::objectValue);
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    // Checked before the wait begins, so a log-in that is not sent for this reason starts no
    // timeout.
    if (appId_.empty() || roomName_.empty()) {
      platform::log::write(Level::Error, "login parameters nil");
      return;
    }
    body["plugin"] = "janus.plugin.videoroom";
    Json::Value session(Json::objectValue);
    session["userevent"] = true;
    session["sessionevent"] = true;
    if (!janusIp_.empty()) session["janusIp"] = janusIp_;
    if (!serverUrl_.empty()) session["uri"] = serverUrl_;
    session["partialsdp"] = true;
    Json::Value clientConfig(Json::objectValue);
    clientConfig["media_antiweak"] = true;
    clientConfig["signal_antiweak"] = isKcpMode_;
    clientConfig["version"] = settings_ ? settings_->sdkVersion() : rtcSdkVersion();
    session["client_config_map"] = clientConfig;
    body["session_config"] = session;
    body["app_id"] = appId_;
    body["room_name"] = roomName_;
    body["id"] = Json::Int64(userId_);
    body["display"] = nickName_;
    body["ptype"] = "publisher";
    Json::Value roomConfig(Json::objectValue);
    roomConfig["publishers"] = 6;
    roomConfig["videocodec"] = "H264";
    if (settings_) roomConfig["audiocodec"] = settings_->audioCodecName();
    // Both settings are needed: enabled with a top count of 0 adds no audio level block.
    if (audioLevelEnable_ && audioLevelTopCount_ > 0) {
      Json::Value audioLevel(Json::objectValue);
      audioLevel["enable"] = true;
      audioLevel["top_count"] = audioLevelTopCount_;
      roomConfig["audiolevel_config"] = audioLevel;
    }
    if (roomTransInfo_) {
      if (auto rtmp = roomTransInfo_->getSignalInfo()) roomConfig["rtmp"] = *rtmp;
    }
    body["room_config"] = roomConfig;
    body["encryptmode"] = RTCKeyExchangeMethodName(keyExchangeMethod_);
    if (anchorTransInfo_) {
      if (auto rtmp = anchorTransInfo_->getSignalInfo()) body["rtmp"] = *rtmp;
    }
    if (!windowIdInBypass_.empty()) body["window_id_in_bypass"] = windowIdInBypass_;
    info["version"] = "qrtc_v2";
    info["enable_multistream"] = true;
  }
  auto transaction = RtcJanusTransaction::initWithJanus("setup");
  std::weak_ptr<RtcSignalChannelMS> weak = weak_from_this();
  const uint64_t wait = loginReply_.begin(signal_internal::kReplyTimeoutSeconds, [weak] {
    if (auto self = weak.lock()) self->loginFailed("no log-in reply in time");
  });
  transaction->setError([weak, wait](std::optional<int64_t>, std::optional<std::string>) {
    auto self = weak.lock();
    // The wait number ties the refusal to this log-in, so it cannot fail a later attempt or report
    // again after the timeout.
    if (self && self->loginReply_.end(wait)) self->loginFailed("log-in refused by the server");
    return int64_t(0);
  });
  {
    StateLock lock(*this);
    loginTid_ = transaction->tid();
  }
  // The result is not used: if the send fails, the wait goes on and its timeout reports the failed
  // log-in after ten seconds.
  sendAwaitedTransaction(transaction, body, info);
}

// Drops the pending log-in or join by its stored id, so an answer that comes too late finds no
// transaction.
void RtcSignalChannelMS::forgetLoginTransaction() {
  std::string tid;
  {
    StateLock lock(*this);
    tid = loginTid_;
  }
  transDict_->remove(tid);
}

// The shared end of a timeout, a refusal and an unusable join reply. The socket is not closed, but
// the failed state makes sendTransaction refuse everything from then on.
void RtcSignalChannelMS::loginFailed(const std::string& reason) {
  platform::log::logf(Level::Error, "log-in failed: %s", reason.c_str());
  forgetLoginTransaction();
  setChannelState(RtcSignalChannelStateFailed);
}

// Tells the delegate and leaves the channel state alone, so signalling goes on after a failed
// publish. An absent code is passed on as absent.
void RtcSignalChannelMS::publishFailed(std::optional<int64_t> code, const std::string& reason) {
  platform::log::logf(Level::Error, "publish failed (code %s): %s",
                      signal_internal::numberText(code).c_str(),
                      signal_internal::forLog(reason).c_str());
  postToDelegate([code](RtcSignalChannelDelegate& d) { d.onPublisherFailed(code); });
}

// Does nothing until the server has given a session id. The transaction is not put in the table,
// as nothing waits for its answer.
void RtcSignalChannelMS::sendKeepalive() {
  ownerQueue().check();
  if (!getSessionID()) return;
  sendTransaction(RtcJanusTransaction::initWithJanus("keepalive"), Json::Value(), Json::Value());
}

// Types other than leave are ignored.
void RtcSignalChannelMS::sendSignalingWithType(int64_t type) {
  if (type == RtcSignalingTypeLeave) sendLeave();
}

// Needs both the session and the publisher handle, which the message names; before a join there is
// nothing to leave. The session and the socket stay up.
void RtcSignalChannelMS::sendLeave() {
  Json::Value info(Json::objectValue);
  {
    StateLock lock(*this);
    if (!sessionId_ || !handleIdPublisher_) return;
    info["handle_id"] = Json::Int64(*handleIdPublisher_);
  }
  sendTransaction(RtcJanusTransaction::initWithMessage("leave"), Json::Value(), info);
}

void RtcSignalChannelMS::sendDestroy() {
  if (!getSessionID()) return;
  sendTransaction(RtcJanusTransaction::initWithJanus("destroy"), Json::Value(), Json::Value());
}

// The order matters: closeSocket takes socket_ away, and a destroy sent after it would be refused.
void RtcSignalChannelMS::destroySignalingChannel() {
  abandonSubscribeRounds();
  sendDestroy();
  closeSocket();
}

// Moving the timer out under the lock lets one caller alone invalidate it; a second call finds
// none and does nothing.
void RtcSignalChannelMS::stopKeepAliveTimer() {
  std::shared_ptr<RTCTimerProxy> timer;
  {
    StateLock lock(*this);
    timer = std::move(keepAliveTimer_);
  }
  if (timer) timer->invalidate();
}

// Starts the close and returns. The socket is parked in closingSocket_ to stay alive until
// webSocketDidClose, which sets the closed state; once that is set, this call does nothing.
void RtcSignalChannelMS::closeSocket() {
  platform::log::write(Level::Info, "Closing signal channel.");
  std::shared_ptr<platform::WebSocket> socket;
  {
    StateLock lock(*this);
    if (signalChannelStates_ == RtcSignalChannelStateClosed) return;
    socket = std::move(socket_);
    closingSocket_ = socket;
  }
  stopKeepAliveTimer();
  // Ended before the close, so a pending log-in is not reported as failed after a deliberate
  // shutdown.
  endAwaitedReplies();
  if (socket) socket->close();
  platform::log::write(Level::Info, "Closed signal channel.");
}

// Does nothing: candidates passed here are not sent to the server.
void RtcSignalChannelMS::trickleCandidate(std::optional<int64_t>,
                                          std::shared_ptr<RTCIceCandidate>) {}

void RtcSignalChannelMS::trickleCandidateComplete(std::optional<int64_t>) {}
