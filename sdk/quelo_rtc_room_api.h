#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/rtc_client.h"
#include "common/rtc_client_delegate.h"
#include "common/rtc_setting_context.h"
#include "platform/audio/rtc_audio_session.h"
#include "platform/dispatch/dispatch_queue.h"
#include "sdk/capture/rtc_camera_video_capturer.h"
#include "sdk/capture/video_buffer_graph.h"
#include "sdk/extension/quelo_plugins.h"
#include "sdk/extension/rtc_extension_factory.h"
#include "sdk/model/rtc_parameter_settings.h"
#include "sdk/quelo_room_options.h"
#include "sdk/quelo_rtc_room_api_audio_external.h"
#include "sdk/quelo_rtc_room_delegate.h"
#include "sdk/quelo_rtc_room_media_device.h"
#include "sdk/recorder/qrtc_media_recorder.h"
#include "sdk/remote_stream_table.h"
#include "sdk/rtc_video_views.h"

// The result of a screen-share start; any other value is the capturer's error code.
enum RtcScreenShareResult : int32_t {
  RtcScreenShareResultStarted = 0,
  RtcScreenShareResultNoClient = 1,
  RtcScreenShareResultAlreadyRunning = 5,
};

// The code beside a snapshot.
enum RtcSnapshotError : int32_t {
  RtcSnapshotErrorNone = 0,
  RtcSnapshotErrorNoRenderer = 601,
  RtcSnapshotErrorNotSupported = 602,
  RtcSnapshotErrorNoImage = 603,
};

// The one object an application talks to: it takes the settings, logs into a room and out
// again, hands the application's requests to the session of the current log-in and turns the
// session's reports into QueloRtcRoomDelegate calls.
//
// Threads: the operations may be called from any thread. The facade's settings are kept under a
// lock of their own, so a log-in running on the thread-optimisation queue reads a consistent
// copy while the application goes on applying settings. The session's own operations run on
// the main queue: the facade calls them there (at once when it is already there). Remote
// streams, remote views and external renderers are changed only under the remote-stream lock.
class QueloRtcRoomApi : public RTCClientDelegate,
                        public RTCReceivedVideoStatsDelegate,
                        public RTCAudioSessionDelegate,
                        public RTCAudioSessionExternalAudioDeleagte,
                        public RTCAudioSessionExternalAudioProcessDeleagte,
                        public RTCRemoteVideoRenderDelegate,
                        public QRTCMediaRecorderPrivateDelegate,
                        public RTCScreenVideoCapturerDelegate,
                        public std::enable_shared_from_this<QueloRtcRoomApi> {
 public:
  // ---- Class-level ----
  // "ios_" and the SDK's build tag.
  static std::string version();
  static void setVerbose(bool verbose);
  // The application id and token of every later log-in, of any facade.
  static void setQueloZivIroID(const std::string& appId, const std::string& token);
  static void setUseTestEnv(bool useTestEnv);
  static void upLoadLog();
  static void shareLog();
  // The serial queue of log-ins and log-outs with thread optimisation, made on first use.
  static std::shared_ptr<platform::DispatchQueue> threadOptimizeQueue();

  // ---- Creation and settings ----
  static std::shared_ptr<QueloRtcRoomApi> initSDKWithAppID(
      const std::string& appId, const std::string& tokenStr,
      std::weak_ptr<QueloRtcRoomDelegate> delegate);
  QueloRtcRoomApi();
  ~QueloRtcRoomApi() override;
  QueloRtcRoomApi(const QueloRtcRoomApi&) = delete;
  QueloRtcRoomApi& operator=(const QueloRtcRoomApi&) = delete;

  // True when the new delegate is there.
  bool setQueloRtcRoomDelegate(std::weak_ptr<QueloRtcRoomDelegate> delegate);
  bool resetAudioDeviceConfigure();
  // Keeps the object as the last settings object, then applies what the parameter type reads.
  // Type 68 applies types 0 to 67 in order.
  void setParamSettings(std::shared_ptr<RtcParameterSettings> settings, int64_t paramType);
  std::shared_ptr<RtcParameterSettings> getParamSettings() const;
  int32_t setAudioProfile(int64_t profile, int64_t scenrio);
  void setEngineStateStatistics(bool enable);
  void enableStatsToServer(bool enable, const std::string& qualityMonitorEnv);
  void enableErrorInfoReprot(bool enable);

  // ---- Log-in and log-out ----
  // False (and error 437 to the delegate) for an empty room name, the room "0" or a user id
  // below 1; true once the log-in has started.
  bool loginRtcRoomWithRoomName(const std::string& roomName, int64_t userID,
                                const std::string& displayName, bool isCompulsive = false);
  bool logoutRtcRoom();

  // ---- Room operations ----
  void subscribeAudioStreaming(int64_t userId);
  void subscribeVideoStreaming(int64_t userId);
  void stopSubscribeStreaming(const std::vector<int64_t>& userIds);
  void stopSubscribeAudioStreaming(int64_t userId);
  void stopSubscribeVideoStreaming(int64_t userId);
  // Subscribes audio and video of the users unless one of them is already in this facade's
  // subscribed list: then room event 125 and nobody is subscribed.
  void subsribeStreaming(const std::vector<int64_t>& userIds);
  // The same with every remote user of the room, audio or video only.
  void subscribeAllRemoteAudioStreams();
  void subscribeAllRemoteVideoStreams();
  void stopSubscribeAllRemoteAudioStreams();
  void stopSubscribeAllRemoteVideoStreams();
  void setRemoteVideoPlayState(bool state, int64_t userId);
  void setRemoteAudioPlayState(bool state, int64_t userId);
  void kickOffUserWithId(int64_t userId);
  void shutUpUserWithId(int64_t userId, bool isDisable);
  void disbandRoom();
  static void setSignalServerWithUrl(const std::string& host, const std::string& port);
  static void setSignalServerUrlWithSSL(const std::string& host, const std::string& port,
                                        bool enableSSL);
  // Messages return the session's result, -1 without a session. User 0 is everyone.
  int32_t sendMessage(const std::string& text);
  int32_t sendMessage(const std::string& text, int64_t userId);
  int32_t sendMessage2(const std::string& text);
  int32_t sendMessage2WithUserId(const std::string& text, int64_t userId);
  int32_t setUserAttribute(const std::optional<std::string>& attribute);
  int32_t getUserAttribute(int64_t userId);
  std::vector<RTCLegacyStatsReport> queryEngineStatisticsInfo() const;
  void setVideoCapturer(std::shared_ptr<QueloMediaCapturer> capturer);
  void setMediaCapturer(std::shared_ptr<QueloMediaCapturer> capturer,
                        const std::string& mediaTarget);

  // ---- Publishing, volumes, live transfer and media relay ----
  // Publishes and shows the local preview.
  void publishStreaming();
  // A full stop also closes the publisher connection; any stop but a partial one with pruned
  // signalling stops the camera, the screen share and the preview too.
  void stopPublishStreaming(bool release);
  void publishVideoStreaming();
  void unpublishVideoStreaming();
  void setRemoteAudioPlayVolume(float volume, int64_t userId);
  void setRemoteAudioPlayVolume(float volume);
  void setLocalAudioExternalCaptureVolume(float volume);
  void setLocalAudioCaptureVolume(float volume);
  std::vector<std::shared_ptr<RtcRoomAudioLevel>> getRemoteAudioLevels();
  void enableAudioVolumeIndication(bool enable, int32_t intervalMs);
  void startLiveServerStreaming(const std::string& url, bool isMix, bool isRecording,
                                const std::string& mixTemplate, int64_t transferMode);
  void stopLiveServerStreaming(int64_t transferMode);
  // Kept for the next log-in: transfer mode 0 is the room's target, 1 the anchor's.
  void configLiveServerWithUrl(const std::string& url, bool isMix, bool isRecording,
                               const std::string& mixTemplate, int64_t transferMode,
                               const RtcLiveAuidoVideoParameters& avParam);
  void startRoomMediaRelay(const std::string& roomName, int64_t userId, const std::string& token);
  void stopRoomMediaRelay(const std::string& roomName, int64_t userId);
  void stopRoomMediaRelayAll();
  void setMediaServerIp(const std::string& ip);
  bool setMixLayoutPositionIndex(const std::string& position);
  // The room's users; the local publishing entry shows the facade's camera and microphone state.
  RtcRoomUserList queryMessageUserListOfRoom();

  // ---- Camera ----
  // Makes a session (and its camera) when there is none yet, then starts the camera.
  void startPreview();
  void stopPreview();
  void switchCamera();
  void setCameraFace(bool front);
  // A point in a view of the given size.
  void cameraFocusWithPoint(double x, double y, double width, double height);
  // Toggles from whether the "video" target streams.
  void muteCamera();
  void muteCamera(bool mute);

  // ---- Microphone and speaker ----
  void muteMicphone();
  void muteMicphone(bool mute);
  void muteSpeaker(bool mute);
  int32_t enableLocalAudio(bool enable);
  bool isSpeakerOn() const;
  void setAudioRecordDelegate(std::weak_ptr<QueloRtcApiAudioRecordDelegate> delegate);
  void setAudioSessionDelegate(std::weak_ptr<QueloRtcRoomApiAudioSessionDelegate> delegate);
  // The loudspeaker (true) or the default route for the next audio-session configuration.
  void presetLoudSpeaker(bool speaker);
  void switchAudioCategaryWithSpeaker(bool speaker);
  // 0 loudspeaker, 1 default route.
  void setSoundMode(int64_t mode);
  void setAudioSessionMode(const std::string& mode);

  // ---- Plug-ins ----
  // The factory's built instances; none when the feature was never enabled.
  std::shared_ptr<QueloRtcBeautyManager> getRtcBeautyManager();
  std::shared_ptr<QueloRtcVideoProcessManager> getRtcVideoProcessManager();
  std::shared_ptr<QueloRtcAudioProcessManager> getRtcAudioProcessManager();
  // Kept for the camera pipeline when it is a buffer node; anything else is refused and the
  // previous processor stays.
  void setVideoProcessor(std::shared_ptr<RTCVideoBufferInput> processor);
  std::shared_ptr<RTCVideoBufferNode> customVideoProcessor() const;

  // ---- Local display ----
  // Keeps the view and shows the preview in it.
  void setLocalDisplay(std::shared_ptr<RTCLocalVideoView> view);
  std::shared_ptr<RTCLocalVideoView> localDisplay() const;

  // ---- Screen sharing ----
  // Whether this process is the system screen-share extension rather than the application
  // that hosts it; the application says so, nothing guesses it.
  void setRunningAsAppExtension(bool appExtension);
  void startShareAppScreen();
  void startShareSystemScreenWithAppGroup(const std::string& appGroup);
  void stopShareScreen();
  // -1 when no screen capture runs. The audio volume is a percentage of the captured level.
  int32_t updateScreenShareParams(const QRTCScreenShareParams& params);
  void rtcScreenVideoCapturerDidStartCompleted(RTCScreenVideoCapturer& capturer,
                                               const RtcCaptureError* error) override;
  void rtcScreenVideoCapturerDidStopped(RTCScreenVideoCapturer& capturer,
                                        const RtcCaptureError* error) override;

  // ---- Remote display ----
  // Multi-person mode: the view of one user's media target ("video" when none is named).
  void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId);
  void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId,
                        const std::string& mediaTarget);
  // Single-person mode: the one remote view.
  void setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view);
  // Moves the user's video from its view to this one.
  void updateDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId);
  // The picture of a remote user's view, or of the local preview for 0 or the own user; the
  // completion gets the image and an RtcSnapshotError, on the thread the renderer answers on.
  void takeVideoSnapshot(int64_t userId, const std::string& mediaTarget,
                         RTCVideoRenderer::SnapshotBlock completion);
  // Remote video goes to the application's render delegate from now on.
  void setRenderDelegate(std::weak_ptr<QueloRtcApiRenderDelegate> delegate);
  // The application's record and player devices, used while external audio is enabled.
  void setAudioExternalDeviceDelegate(
      std::weak_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate> delegate);

  // ---- Recording ----
  // The facade's recorder, made on first use and kept until log-out destroys it. It records
  // the tapped PCM of the media device and, when it mixes, the remote views' drawn frames.
  std::shared_ptr<QRTCMediaRecorder> getRtcMediaRecorder();
  // The recorder's video input is ready; a mixing input learns the local and remote users.
  void qrtcMediaRecorder(QRTCMediaRecorder& recorder,
                         std::shared_ptr<RTCVideoBufferInput> videoRecorderReady) override;
  // A frame a remote view drew, for a recording that mixes remote users.
  void remoteVideoView(RTCRemoteVideoView& view,
                       std::shared_ptr<RtcVideoFrame> didRenderedFrame) override;

  // ---- State, for the SDK's own layers and tests ----
  std::shared_ptr<RTCClient> rtcClient() const;
  std::shared_ptr<RTCSettingContext> settingContext() const { return settings_; }
  QueloRoomOptions options() const;
  std::shared_ptr<QueloRtcRoomMediaDevice> mediaDevice() const { return mediaDevice_; }
  std::shared_ptr<RTCExtensionFactory> extFactory();
  // The facade's own key in the process's key-value store.
  const std::string& description() const { return description_; }
  // The record of a user's media target in multi-person mode (a copy), if any.
  std::optional<StreamInfor> remoteStreamRecord(int64_t userId,
                                                const std::string& mediaTarget) const;
  size_t remoteStreamCount() const;

  // ---- RTCClientDelegate ----
  void didChangeSignalChannelState(RTCClient& client, int64_t state) override;
  void didChangeMediaChannelState(RTCClient& client, int64_t state) override;
  std::shared_ptr<QueloMediaCapturer> getCustomCapturerForMediaTarget(
      RTCClient& client, const std::string& mediaTarget) override;
  void didCreateCapturer(RTCClient& client, std::shared_ptr<QueloVideoCapturer> capturer,
                         std::shared_ptr<RTCCaptureControllerInterface> captureController,
                         const std::string& mediaTarget) override;
  void didReceiveRemoteVideoTrack(RTCClient& client, std::shared_ptr<RTCVideoTrack> track,
                                  const std::string& streamId,
                                  const std::optional<std::string>& desc, int64_t userId,
                                  const std::optional<std::string>& attribute) override;
  void didLocalStreamingStates(RTCClient& client, bool publishing, int64_t userId,
                               bool result) override;
  void didRemotePublishStream(RTCClient& client, bool publishing, int64_t userId) override;
  void didRemoteStreamingStates(RTCClient& client, bool subscribed, const std::string& streamId,
                                const std::optional<std::string>& desc, int64_t userId,
                                bool result) override;
  void didReceiveRemoteAudioTrack(RTCClient& client, std::shared_ptr<RTCAudioTrack> track,
                                  const std::string& streamId, int64_t userId,
                                  const std::optional<std::string>& attribute) override;
  void didRemoveRemoteVideoAudioTrackWithStreamID(RTCClient& client, const std::string& streamId,
                                                  int64_t userId) override;
  void didError(RTCClient& client, int64_t code) override;
  void onNetworkQuality(RTCClient& client, uint64_t userId, uint64_t txQuality,
                        uint64_t rxQuality) override;
  void didGetStats(RTCClient& client, const std::vector<RTCLegacyStatsReport>& reports) override;
  void didNotifyRoomEvents(RTCClient& client, std::shared_ptr<RtcRoomEvents> event) override;
  void didNotifyMessageArrivalFromSignalChannel(RTCClient& client,
                                                std::shared_ptr<RtcMessageInfo> message) override;
  void didNotifyMessageAttribute(RTCClient& client, int64_t userId,
                                 const std::optional<std::string>& attribute) override;
  void didNotifyRenderStepEvent(RTCClient& client, int32_t step) override;
  void updateSubscribedUsers(RTCClient& client, int64_t userId) override;
  void didNotifyMessageArrival(RTCClient& client, std::shared_ptr<RtcMessageInfo> message) override;
  bool implementsOnAudioLevelIndication() const override { return true; }
  void onAudioLevelIndication(
      RTCClient& client, const std::vector<std::shared_ptr<RtcRoomAudioLevel>>& levels) override;

  // ---- Remote renderers' events, while server statistics are on ----
  void onFirstFrameReceived(int64_t userId) override;
  void onVideoPauseStart(int64_t userId) override;
  void onVideoPauseStop(int64_t userId) override;

  // ---- Audio session roles ----
  void audioSessionDidStartPlayOrRecord(RTCAudioSession& session) override;
  void didAudioPlayPauseStart(RTCAudioSession& session) override;
  void didAudioPlayPauseStop(RTCAudioSession& session) override;
  std::shared_ptr<RTCExternalAudioRecordDevice> createExternalRecord(
      std::shared_ptr<RTCExternalAudioRecordClientDelegate> client) override;
  std::shared_ptr<RTCExternalAudioPlayerDevice> createExternalPlayer(
      std::shared_ptr<RTCExternalAudioPlayerClientDelegate> client) override;
  std::shared_ptr<RTCExternalAudioProcessDevice> createExternalProcess() override;
  // Turns an audio-device or audio-session error notification into a room event.
  void audioSessionNotification(const platform::Notification& notification);
  // Between the default route and the loudspeaker; the choice is kept once the session took it.
  void switchLoundSpeaker();

 private:
  // The media target of the camera's stream, as the session client names it.
  static constexpr const char* kVideoTarget = "video";
  void initialize(const std::string& appId, const std::string& tokenStr,
                  std::weak_ptr<QueloRtcRoomDelegate> delegate);
  void applyParameterType(const RtcParameterSettings& settings, int64_t paramType);
  // With the state lock held.
  void applyConditionalOptions(const RtcParameterSettings& settings, int64_t paramType);
  void applyContextParameterType(const RtcParameterSettings& settings, int64_t paramType);
  void applyEncodeParams(const RtcParameterSettings& settings);
  void applyDeviceParameterType(const RtcParameterSettings& settings, int64_t paramType);
  void loginBody(const std::string& roomName, int64_t userId, const std::string& displayName,
                 bool isCompulsive);
  void logoutBody();
  void configureAudioSessionOnce(const QueloRoomOptions& options);
  std::shared_ptr<RTCClient> createClient(const QueloRoomOptions& options);
  // Takes the current session away and releases it on the main queue, waiting for the release;
  // false without one.
  bool releaseCurrentClient();
  void logLoginSettings(const QueloRoomOptions& options) const;

  std::shared_ptr<QueloRtcRoomDelegate> delegate() const;
  // True when `client` is the session of the current log-in: reports of a released session
  // are not passed on.
  bool isCurrentClient(const RTCClient& client) const;
  void postStreamInfo(std::shared_ptr<RtcStreamInfo> info);
  void setSubscribeState(bool state, bool audio, bool video, const std::vector<int64_t>& ids);
  bool subscribeWithStoredList(const std::vector<int64_t>& userIds, bool audio, bool video);
  void removeUserFromSubscribedList(int64_t userId);
  std::vector<int64_t> streamUsersOfRoom();

  // Remote streams; each takes the remote-stream lock.
  void remoteVideoArrived(std::shared_ptr<RTCVideoTrack> track, const std::string& streamId,
                          const std::optional<std::string>& desc, int64_t userId,
                          const std::optional<std::string>& attribute);
  void remoteStreamRemoved(const std::string& streamId, int64_t userId);
  void removeAllRemoteStreams();
  std::shared_ptr<RTCRemoteVideoView> remoteViewFor(int64_t userId,
                                                    const std::optional<std::string>& target);
  // With the remote-stream lock held.
  void bindTrack(const std::shared_ptr<RTCVideoTrack>& track,
                 const std::shared_ptr<RTCRemoteVideoView>& view, int64_t userId);
  static void unbindTrack(const std::shared_ptr<RTCVideoTrack>& track,
                          const std::shared_ptr<RTCRemoteVideoView>& view);
  // The view's renderer onto the track, without the recorder.
  void addViewRenderer(const std::shared_ptr<RTCVideoTrack>& track,
                       const std::shared_ptr<RTCRemoteVideoView>& view, int64_t userId);
  // From one view to another: the old one is cleared; the recorder keeps its sources.
  void moveTrack(const std::shared_ptr<RTCVideoTrack>& track,
                 const std::shared_ptr<RTCRemoteVideoView>& from,
                 const std::shared_ptr<RTCRemoteVideoView>& to, int64_t userId);
  // The recorder's input while it mixes remote users, else none.
  std::shared_ptr<RTCVideoBufferMultiInput> recorderMultiInput() const;
  void destroyMediaRecorder();

  // The local view's preview, if a local view is set.
  std::shared_ptr<RTCCameraPreviewView> localPreview() const;
  // Stops the target's capturer and forgets its controller.
  void removeCaptureController(const std::string& mediaTarget);
  void reportRoomEventInfo(const std::string& text);
  void setMediaStreaming(bool enable, const std::string& mediaTarget);
  std::shared_ptr<RTCMediaStreamTrack> trackFor(const std::string& mediaTarget);
  std::shared_ptr<RTCScreenVideoCapturer> screenCapturer() const;
  bool isScreenCaptureRunning() const;
  // False (and the result reported) when a screen share cannot start now.
  bool checkScreenShareStart();
  void notifyShareScreenStart(int32_t result);
  void publishScreen();
  void stopPublishingScreen();
  static std::pair<std::string, std::string> processCredentials();
  static bool verboseLogging();

  const std::string description_;
  const std::shared_ptr<RTCSettingContext> settings_ = std::make_shared<RTCSettingContext>();
  const std::shared_ptr<QueloRtcRoomMediaDevice> mediaDevice_ =
      std::make_shared<QueloRtcRoomMediaDevice>();

  mutable std::mutex stateMutex_;
  QueloRoomOptions options_;
  std::weak_ptr<QueloRtcRoomDelegate> rtcRoomDelegate_;
  std::shared_ptr<RTCClient> rtcClient_;
  std::shared_ptr<RtcParameterSettings> rtcParamSettings_;
  std::vector<RTCLegacyStatsReport> engineStatisticsInfo_;
  std::string roomName_;
  std::string userNickName_;
  int64_t userId_ = 0;
  bool isAudioSessionConfig_ = false;
  std::map<std::string, std::shared_ptr<QueloMediaCapturer>> mediaCapturerDict_;
  // Every controller the session reported, whichever factory made it, so that each is stopped
  // at log-out; only the camera-specific set-up needs the SDK's own kind.
  std::map<std::string, std::shared_ptr<RTCCaptureControllerInterface>> captureControllerDict_;
  std::shared_ptr<RTCExtensionFactory> extFactory_;
  std::weak_ptr<QueloRtcApiRenderDelegate> videoExternalRenderDelegate_;
  std::weak_ptr<QueloRtcRoomApiAudioExternalDeviceDelegate> audioExternalDelegate_;
  std::shared_ptr<QRTCMediaRecorder> mediaRecorder_;
  std::shared_ptr<RTCLocalVideoView> localVideoView_;
  std::shared_ptr<RTCVideoBufferNode> customVideoProcessor_;

  // The remote-stream lock and what it guards.
  mutable std::mutex remoteStreamMutex_;
  RemoteStreamTable remoteStreamInfoDict_;
  std::shared_ptr<RTCVideoTrack> remoteVideoTrack_;
  std::optional<std::string> remoteStreamAttribute_;
  std::shared_ptr<RTCRemoteVideoView> pRemoteVideoView_;
  int64_t remoteUserId_ = 0;
  std::shared_ptr<RtcExternalVideoRender> videoExternalRender_;
  // Keyed like the remote-stream table: one renderer per user and media target.
  std::map<std::string, std::shared_ptr<RtcExternalVideoRender>> videoExternalRenderGroup_;
};
