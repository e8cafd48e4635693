/*
 * Implements a facade's life cycle: creation, a few settings, log-in and log-out. Settings gather
 * in options_ under stateMutex_. A log-in copies them once, builds the field trials and a new
 * RTCClient from that copy, and publishes the client in rtcClient_ before connecting it. Log-in
 * and log-out bodies run on the calling thread or, with thread optimisation, on a queue shared by
 * the process, while calls into the session go through the session queue and are waited for.
 * Credentials and the verbose flag belong to the process, not to one facade, and have their own
 * mutex.
 */
#include "sdk/quelo_rtc_room_api.h"

#include <cstdio>
#include <utility>

#include "common/rtc_log_info_reporter.h"
#include "native/auric_core.h"
#include "platform/foundation/key_value_store.h"
#include "platform/log/log.h"
#include "platform/webrtc/field_trial.h"
#include "platform/webrtc/qrtc_setting.h"
#include "sdk/quelo_rtc_room_main_queue.h"
#include "signal/rtc_sdk_version.h"

namespace {

using platform::log::Level;
using platform::log::logf;

// Written to the log at log-in only; version() does not read it.
constexpr const char* kSdkVersionText = "ios_rtc_sdk_version_2.9.0";

// Credentials and the verbose flag, shared by every facade of the process.
struct ProcessSettings {
  // Guards the three fields below. Readers take copies under it, so an application id is never
  // paired with the token of another call.
  std::mutex mutex;
  std::string appId;
  std::string token;
  bool verbose = false;
};

// Built on first use; C++ makes the initialisation of a local static thread-safe, so facades may
// be created on several threads.
ProcessSettings& processSettings() {
  static ProcessSettings settings;
  return settings;
}

std::pair<std::string, std::string> credentials() {
  auto& p = processSettings();
  std::lock_guard lock(p.mutex);
  return {p.appId, p.token};
}

bool isVerbose() {
  auto& p = processSettings();
  std::lock_guard lock(p.mutex);
  return p.verbose;
}

// The text becomes description_, the facade's key in the key-value store, and contains the
// object's address so that two living facades differ. With a pointer printed as 0x and 16 digits
// it takes 18 + 18 + 1 = 37 characters and the terminator, which fits the 48 bytes.
std::string describe(const void* facade) {
  char text[48];
  std::snprintf(text, sizeof text, "<QueloRtcRoomApi: %p>", facade);
  return text;
}

}  // namespace

// ---- Class-level ----

std::pair<std::string, std::string> QueloRtcRoomApi::processCredentials() { return credentials(); }

bool QueloRtcRoomApi::verboseLogging() { return isVerbose(); }

std::string QueloRtcRoomApi::version() { return rtcSdkVersion(); }

// Only stores the flag. The log threshold is raised when a facade is initialised and the client's
// debug log is set at log-in, so a facade that already exists picks up a change only with its next
// client. Passing false does not bring the threshold back down.
void QueloRtcRoomApi::setVerbose(bool verbose) {
  auto& p = processSettings();
  std::lock_guard lock(p.mutex);
  p.verbose = verbose;
}

void QueloRtcRoomApi::setQueloZivIroID(const std::string& appId, const std::string& token) {
  auto& p = processSettings();
  std::lock_guard lock(p.mutex);
  p.appId = appId;
  p.token = token;
}

void QueloRtcRoomApi::setUseTestEnv(bool) {}
void QueloRtcRoomApi::upLoadLog() {}
void QueloRtcRoomApi::shareLog() {}

std::shared_ptr<platform::DispatchQueue> QueloRtcRoomApi::threadOptimizeQueue() {
  static const auto queue = platform::DispatchQueue::create("qvrtc.ios.thread.optimize");
  return queue;
}

// ---- Creation ----

QueloRtcRoomApi::QueloRtcRoomApi() : description_(describe(this)) {}

QueloRtcRoomApi::~QueloRtcRoomApi() { RtcLogInfoReporter::deInitialize(); }

// Initialisation is separate from the constructor because it registers weak_from_this(), which is
// empty until a shared_ptr owns the object. A facade made directly with the constructor has no
// delegate, credentials or audio-session registration from here.
std::shared_ptr<QueloRtcRoomApi> QueloRtcRoomApi::initSDKWithAppID(
    const std::string& appId, const std::string& tokenStr,
    std::weak_ptr<QueloRtcRoomDelegate> delegate) {
  auto facade = std::make_shared<QueloRtcRoomApi>();
  facade->initialize(appId, tokenStr, std::move(delegate));
  return facade;
}

void QueloRtcRoomApi::initialize(const std::string& appId, const std::string& tokenStr,
                                 std::weak_ptr<QueloRtcRoomDelegate> delegate) {
  setQueloZivIroID(appId, tokenStr);
  {
    std::lock_guard lock(stateMutex_);
    rtcRoomDelegate_ = std::move(delegate);
  }
  if (isVerbose()) {
    platform::log::setThreshold(Level::Verbose);
    AuricCore::setLogLevel(0);
  }
  auto& session = RTCAudioSession::sharedInstance();
  session.addDelegate(weak_from_this());
  session.addDelegate(mediaDevice_);
  session.setIsAudioEnabled(false);
  // The facade's own first settings go through the same path as the application's, with the one
  // parameter type that turns multi-stream on. The option's default is false, so without this step
  // log-ins would start with it off.
  auto own = std::make_shared<RtcParameterSettings>();
  own->enableMultiStream = true;
  setParamSettings(own, RtcParameterTypeEnableMultiStream);
}

bool QueloRtcRoomApi::setQueloRtcRoomDelegate(std::weak_ptr<QueloRtcRoomDelegate> delegate) {
  // Tested before the move, which leaves the parameter empty. An expired delegate still replaces
  // the previous one; the caller then gets false.
  const bool present = !delegate.expired();
  std::lock_guard lock(stateMutex_);
  rtcRoomDelegate_ = std::move(delegate);
  return present;
}

bool QueloRtcRoomApi::resetAudioDeviceConfigure() {
  RTCAudioSession::sharedInstance().resetAudioUnit();
  return true;
}

std::shared_ptr<RtcParameterSettings> QueloRtcRoomApi::getParamSettings() const {
  std::lock_guard lock(stateMutex_);
  return rtcParamSettings_;
}

void QueloRtcRoomApi::setEngineStateStatistics(bool enable) {
  std::lock_guard lock(stateMutex_);
  options_.shouldGetStats = enable;
}

void QueloRtcRoomApi::enableStatsToServer(bool enable, const std::string& qualityMonitorEnv) {
  std::lock_guard lock(stateMutex_);
  options_.isEnableStatsReportServer = enable;
  options_.qualityMonitorEnv = qualityMonitorEnv;
}

void QueloRtcRoomApi::enableErrorInfoReprot(bool enable) {
  std::lock_guard lock(stateMutex_);
  options_.isEnableErrorInfoReportConfirm = enable;
}

QueloRoomOptions QueloRtcRoomApi::options() const {
  std::lock_guard lock(stateMutex_);
  return options_;
}

std::shared_ptr<RTCClient> QueloRtcRoomApi::rtcClient() const {
  std::lock_guard lock(stateMutex_);
  return rtcClient_;
}

// Returns a strong reference, so the application's object cannot vanish during a call on it, or
// null when it is gone. The lock is released on return: a delegate that calls back into the facade
// does not meet a held, non-recursive mutex.
std::shared_ptr<QueloRtcRoomDelegate> QueloRtcRoomApi::delegate() const {
  std::lock_guard lock(stateMutex_);
  return rtcRoomDelegate_.lock();
}

// Compares addresses; without a current session the stored pointer is null and the answer is
// false.
bool QueloRtcRoomApi::isCurrentClient(const RTCClient& client) const {
  std::lock_guard lock(stateMutex_);
  return rtcClient_.get() == &client;
}

// Made on demand and kept until logoutBody takes it away; the next call after that makes a fresh
// factory.
std::shared_ptr<RTCExtensionFactory> QueloRtcRoomApi::extFactory() {
  std::lock_guard lock(stateMutex_);
  if (!extFactory_) extFactory_ = std::make_shared<RTCExtensionFactory>();
  return extFactory_;
}

// ---- Log-in ----

bool QueloRtcRoomApi::loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                               const std::string& displayName, bool isCompulsive) {
  // Room "" or "0" and user ids such as 0 or -5 are refused before anything changes, so a running
  // session survives a refused log-in.
  if (roomName.empty() || roomName == "0" || userID <= 0) {
    if (auto d = delegate()) d->onErrorInfoUpdate(RtcFacadeErrorCodeLoginRefused);
    return false;
  }
  if (options().enableThreadOptimize) {
    platform::log::write(Level::Info, "login with thread optimize");
    threadOptimizeQueue()->async(
        [weak = weak_from_this(), roomName, userID, displayName, isCompulsive] {
          // The queued block holds the facade weakly: if the application drops it before the block
          // runs, the log-in is silently skipped although the caller already got true.
          if (auto self = weak.lock()) self->loginBody(roomName, userID, displayName, isCompulsive);
        });
  } else {
    loginBody(roomName, userID, displayName, isCompulsive);
  }
  return true;
}

void QueloRtcRoomApi::loginBody(const std::string& roomName, int64_t userId,
                                const std::string& displayName, bool isCompulsive) {
  logf(Level::Info, "login compulsive: %d", isCompulsive ? 1 : 0);
  // One session per facade: a log-in without a log-out first ends the running one. Views the
  // application set before this log-in stay.
  if (releaseCurrentClient()) removeAllRemoteStreams();

  const int64_t codecType = settings_->videoEncodeParams().videoCodecType;
  QueloRoomOptions snapshot;
  {
    std::lock_guard lock(stateMutex_);
    // Written to options_ and not just to the copy, so FEC stays off for later log-ins too, until
    // a setting turns it on again.
    if (codecType == RtcVideoEncodeParams::kCodecTypeH263) options_.isEnableFec = false;
    snapshot = options_;
  }
  // WebRTC reads field trials while its objects are being built, so they have to be installed
  // before createPeerConnectionFactory below.
  RTCInitFieldTrialDictionary(
      buildFieldTrials(snapshot, codecType, applicationTemporaryDirectory()));
  logf(Level::Info, "sdkver: %s-%s-%s", kSdkVersionText, AuricCore::gitCommitId().c_str(),
       QRTCSetting::getGitVersion().c_str());
  configureAudioSessionOnce(snapshot);
  {
    std::lock_guard lock(stateMutex_);
    roomName_ = roomName;
    userNickName_ = displayName;
    userId_ = userId;
  }
  logf(Level::Info, "roomName:%s userId:%lld", roomName.c_str(), static_cast<long long>(userId));
  logLoginSettings(snapshot);
  if (snapshot.isEnableStatsReportServer) RtcLogInfoReporter::initializeReporter();

  auto client = createClient(snapshot);
  {
    std::lock_guard lock(stateMutex_);
    // Stored before the connect, because isCurrentClient recognises a session by this pointer and
    // reports raised while connecting would otherwise count as those of a released one.
    rtcClient_ = client;
  }
  // The connect takes the signalling server set before this log-in, so it runs before the
  // log-in returns: a server set afterwards for another facade's log-in is not taken instead.
  onSessionQueueAndWait(client, [&](RTCClient& c) {
    // The lambda refers to locals of loginBody; they stay valid because the call waits for it to
    // finish. The factory comes first, since peer connections are made from it.
    c.createPeerConnectionFactory();
    // With pruned signalling the peer connection is allocated ahead of the connect, from the
    // subscribe mode, count and FEC flag of the snapshot.
    if (settings_->enablePruneSignal()) {
      c.allocatePeerConnection(snapshot.subscribeMode, snapshot.subscribeCount,
                               snapshot.isEnableFec, userId);
    }
    c.connectToRoomWithId(roomName, userId, displayName, isCompulsive);
    c.getStats();
  });
  if (snapshot.isExternalVideoRender) {
    // Drops external renderers left from an earlier log-in; the map is guarded by the
    // remote-stream lock, not by stateMutex_.
    std::lock_guard lock(remoteStreamMutex_);
    videoExternalRenderGroup_.clear();
  }
}

void QueloRtcRoomApi::logLoginSettings(const QueloRoomOptions& options) const {
  bool customCapture = false;
  {
    std::lock_guard lock(stateMutex_);
    customCapture = mediaCapturerDict_.contains(kVideoTarget);
  }
  logf(Level::Info,
       "enableMultiStream:%d autoPublish:%d autoSubscriber:%d hasAudio:%d hasVideo:%d "
       "hasRemoteAudio:%d hasRemoteVideo:%d sessionMode:%d customCapture:%d enableKcp:%d",
       options.enableMultiStream, settings_->isAutoPublish(), settings_->isAutoSubscribe(),
       settings_->hasAudio(), settings_->hasVideo(), settings_->hasRemoteAudio(),
       settings_->hasRemoteVideo(), options.isMultiPersonsMode, customCapture,
       options.signalChannelMode == 1);
  const auto capture = settings_->videoCaptureParams();
  logf(Level::Info, "capture video param: width:%d heigh:%d fps:%d", capture.videoWidth,
       capture.videoHeight, capture.videoFps);
  const auto encode = settings_->videoEncodeParams();
  logf(Level::Info, "encode video param: width:%d heigh:%d fps:%d bitrate:%d", encode.videoWidth,
       encode.videoHeight, encode.videoFps, encode.videoBitrate);
}

// Runs once per facade. The flag is set before the work and the lock released, so a second caller
// returns at once. A sample rate, port override or stereo choice changed after the first log-in is
// not applied here again.
void QueloRtcRoomApi::configureAudioSessionOnce(const QueloRoomOptions& options) {
  {
    std::lock_guard lock(stateMutex_);
    if (isAudioSessionConfig_) return;
    isAudioSessionConfig_ = true;
  }
  mediaDevice_->configAudioSessionNotificationWithHandler(
      [weak = weak_from_this()](const platform::Notification& notification) {
        // The facade owns the media device, so a strong reference in this handler could keep both
        // alive for good.
        if (auto self = weak.lock()) self->audioSessionNotification(notification);
      });
  auto configuration = RTCAudioSessionConfiguration::webRTCConfiguration();
  configuration.sampleRate = options.audioSampleRate;
  RTCAudioSessionConfiguration::setWebRTCConfiguration(configuration);
  // The option says "disable mixing" and is negated for the call: its default, false, is passed as
  // true.
  mediaDevice_->configAudioSessionWithOverride(options.portOverride, options.enablePlayStereo,
                                               !options.disableAudioMixWithOthers,
                                               options.audioSampleRate, nullptr);
}

// Everything comes from the log-in's snapshot except the credentials and the verbose flag, which
// are read from the process settings now, and settings_, which is handed over as a shared object.
// The client receives the facade as a weak reference. Nothing connects yet, so each value is in
// place before loginBody starts the session.
std::shared_ptr<RTCClient> QueloRtcRoomApi::createClient(const QueloRoomOptions& o) {
  const auto [appId, token] = credentials();
  auto client =
      RTCClient::initWithDelegate(weak_from_this(), appId, token, o.isEnableDataChannel, settings_);
  client->setCaptureFactory(std::make_shared<RTCCameraCaptureFactory>());
  client->setIsEnableDebugLog(isVerbose());
  client->setIsEnableMicphone(o.isEnableMicphone);
  client->setIsEnableCamera(o.isEnableCamera);
  client->setAnchorTransInfo(o.anchorTransInfo);
  client->setRoomTransInfo(o.roomTransInfo);
  client->setShouldGetStats(o.shouldGetStats);
  client->setQualityMonitorEnv(o.qualityMonitorEnv);
  client->setIsEnableNetworkQuality(o.isEnableNetworkQuality);
  client->setIsEnableStatsReportServer(o.isEnableStatsReportServer);
  client->setIsEnableErrorInfoReportConfirm(o.isEnableErrorInfoReportConfirm);
  client->setIsEnableHighProfile(o.isEnableHighProfile);
  client->setMixLayoutPositionIndex(o.mixLayoutPosition);
  client->setAudioBitrte(o.audioBitrate);
  client->setAudioBitrateMode(o.audioBitrateMode);
  client->setAudioChannelTransport(o.audioChannelTransport);
  client->setAudioJitterBufferSize(o.audioJitterBufferSize);
  client->setMediaServerIp(o.janusIp);
  client->setIsEnableMultiStream(o.enableMultiStream);
  client->setAudioLevelEnable(o.audioLevelEnable);
  client->setAudioLevelTopCount(o.audioLevelTopCount);
  client->setSignalChannelMode(o.signalChannelMode);
  // Port and encryption go together with the domain. With an empty domain none of the three is
  // set, even when the signal channel mode is 1.
  if (!o.kcpServerDomain.empty()) {
    client->setKcpServerDomain(o.kcpServerDomain);
    client->setKcpServerPort(o.kcpServerPort);
    client->setKcpEnableCrypto(o.kcpEnableCrypto);
  }
  client->setKeyExchangeMethod(o.keyExchangeMethod);
  return client;
}

// The exchange under the lock gives the client to one caller only, so a log-in and a log-out that
// overlap cannot both release it. The lock is dropped before the wait: reports on the session's
// queue take stateMutex_ themselves, and holding it here could deadlock.
bool QueloRtcRoomApi::releaseCurrentClient() {
  std::shared_ptr<RTCClient> client;
  {
    std::lock_guard lock(stateMutex_);
    client = std::exchange(rtcClient_, nullptr);
  }
  if (!client) return false;
  // Released before the log-out returns: "leave" and "destroy" are sent and the socket closed
  // even if the application ends right after it.
  onSessionQueueAndWait(client, [](RTCClient& c) { c.releaseClient(); });
  return true;
}

// ---- Log-out ----

bool QueloRtcRoomApi::logoutRtcRoom() {
  if (options().enableThreadOptimize) {
    threadOptimizeQueue()->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->logoutBody();
    });
  } else {
    logoutBody();
  }
  std::lock_guard lock(stateMutex_);
  // createClient passes both flags to the next client, so a later log-in starts with microphone
  // and camera off unless the application enables them again. They are cleared at once, even when
  // the log-out body is still queued.
  options_.isEnableMicphone = false;
  options_.isEnableCamera = false;
  return true;
}

// Capture stops first, while the session still exists, then the session is released, and only then
// are the remote streams and the recorder cleared. Without a session the remaining clean-up still
// runs.
void QueloRtcRoomApi::logoutBody() {
  stopShareScreen();
  std::map<std::string, std::shared_ptr<RTCCaptureControllerInterface>> controllers;
  {
    std::lock_guard lock(stateMutex_);
    // Swapped out so that stopCapture runs without the lock and the dictionary is already empty
    // for the next log-in.
    controllers.swap(captureControllerDict_);
  }
  for (const auto& [target, controller] : controllers)
    if (controller) controller->stopCapture();
  releaseCurrentClient();
  removeAllRemoteStreams();
  destroyMediaRecorder();
  // The subscribed list belongs to one log-in.
  platform::KeyValueStore::standard().removeObject(description_);
  std::shared_ptr<RTCExtensionFactory> factory;
  {
    std::lock_guard lock(stateMutex_);
    // Detached under the lock and destroyed outside it; a concurrent extFactory() call gets a new
    // factory, not the one being torn down.
    factory = std::exchange(extFactory_, nullptr);
  }
  if (factory) factory->destroyAllInstances();
}
