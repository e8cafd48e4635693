/*
 * Records call media into an MP4 file through an Mp4Writer and tells its delegates how it goes.
 * startRecordWithParam() checks the settings, routes the video, opens the writer and starts the
 * progress timer; inputVideoFrame() and onAudioRecord() then turn capture times into times from
 * the track's start and append samples. stopRecord() only begins the finishing, and
 * finishedWriting() reports the result later on the writer's thread. mutex_ guards the shared
 * state; methods ending in Locked expect it held, and delegates are called with it released.
 */
#include "sdk/recorder/qrtc_media_recorder.h"

#include <filesystem>
#include <system_error>

#include "platform/log/log.h"

namespace {
using platform::log::Level;
using platform::log::logf;

constexpr int64_t kMinInfoIntervalMs = 1000;
constexpr int64_t kMaxInfoIntervalMs = 10000;

// None for a time without a positive time scale.
std::optional<int64_t> microseconds(const RtcMediaTime& time) {
  if (time.timescale <= 0) return std::nullopt;
  // The product is formed in 128 bits: at a nanosecond scale, a value of 10^13 (under three hours)
  // times 10^6 no longer fits in 64. The result is cut, not rounded: 3003 at 90000 gives 33366.
  return int64_t(static_cast<__int128>(time.value) * 1000000 / time.timescale);
}

QRTCAudioRecordParam audioParamOf(const QRTCMediaRecordParam& param) {
  // Without settings from the application, audio is recorded as 48 kHz mono at 65 kbps.
  return param.audioParam ? *param.audioParam : QRTCAudioRecordParam{};
}
QRTCVideoRecordParam videoParamOf(const QRTCMediaRecordParam& param) {
  return param.videoParam ? *param.videoParam : QRTCVideoRecordParam{};
}

// The kilobits per second the file grows by, for the size estimate.
int64_t recordedKbps(const QRTCMediaRecordParam& param) {
  // With the defaults, audio and video together come to 65 + 800 = 865.
  int64_t kbps = 0;
  if (param.recordsAudio()) kbps += audioParamOf(param).audioBitrate;
  if (param.recordsVideo()) kbps += videoParamOf(param).videoBitrate;
  return kbps;
}
}  // namespace

QRTCMediaRecorder::~QRTCMediaRecorder() {
  // The timer repeats and its callback holds the recorder only weakly, so it has to be ended here
  // if no stop did so.
  if (timer_) timer_->invalidate();
  platform::log::write(Level::Info, "[Recorder] dealloc");
}

void QRTCMediaRecorder::setMediaRecorderDelegate(std::weak_ptr<QRTCMediaRecorderDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held weakly: the recorder does not keep its delegates alive, and a delegate that has gone is
  // simply not called.
  delegate_ = std::move(d);
}

void QRTCMediaRecorder::setPrivateDelegate(std::weak_ptr<QRTCMediaRecorderPrivateDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  privateDelegate_ = std::move(d);
}

void QRTCMediaRecorder::setMediaRecorderAudioSessionDelegate(
    std::weak_ptr<QRTCMediaRecorderAudioSessionDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioSessionDelegate_ = std::move(d);
}

void QRTCMediaRecorder::setExtFactory(std::shared_ptr<RTCExtensionFactory> factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a recording starts, to find the video process manager; a change during a recording
  // takes effect at the next start.
  extFactory_ = std::move(factory);
}

void QRTCMediaRecorder::setLocalUserId(int64_t userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  localUserId_ = userId;
  // A running mix follows the new id at once; a later one takes it from localUserId_ when its node
  // is made.
  if (videoMixNode_) videoMixNode_->setMainUserId(userId);
}

QRTCMediaRecorderState QRTCMediaRecorder::recorderState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorderState_;
}

bool QRTCMediaRecorder::enableVideo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enableVideo_;
}

uint64_t QRTCMediaRecorder::droppedSampleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the current recording only, and falls back to 0 when its writer is released.
  return writer_ ? writer_->droppedSampleCount() : 0;
}

bool QRTCMediaRecorder::isReadyForMoreMediaData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // True when nothing is being recorded; otherwise both tracks need room, since one answer serves
  // both.
  return !writer_ || (writer_->isReadyForMoreVideo() && writer_->isReadyForMoreAudio());
}

int64_t QRTCMediaRecorder::lastSessionTimeUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSessionTimeUs_;
}

std::shared_ptr<QRTCMediaRecorderAudioSessionDelegate> QRTCMediaRecorder::audioSessionDelegate()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioSessionDelegate_.lock();
}

void QRTCMediaRecorder::changeState(QRTCMediaRecorderState state, QRTCMediaRecorderError error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    recorderState_ = state;
  }
  // Called after the lock is released, because notifyState() takes the same non-recursive mutex.
  notifyState(state, error);
}

void QRTCMediaRecorder::notifyState(QRTCMediaRecorderState state, QRTCMediaRecorderError error) {
  std::shared_ptr<QRTCMediaRecorderDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
  }
  // The local reference keeps the delegate alive during the call, and with the mutex free it may
  // call back into the recorder, for example to stop it.
  if (delegate) delegate->qrtcMediaRecorder(*this, state, error);
}

QRTCMediaRecorderError QRTCMediaRecorder::startRecordWithParam(const QRTCMediaRecordParam& param) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (writer_ && writer_->status() == recorder::Mp4Writer::Status::Writing) {
      // The running recording goes on: a refused start must not end it.
      QRTCMediaRecorderState state = recorderState_;
      // notifyState() locks mutex_ itself and would deadlock otherwise.
      lock.unlock();
      notifyState(state, QRTCMediaRecorderErrorAlreadyRecording);
      return QRTCMediaRecorderErrorAlreadyRecording;
    }
  }
  if (param.savePath.empty()) {
    changeState(QRTCMediaRecorderStateIdle, QRTCMediaRecorderErrorEmptySavePath);
    return QRTCMediaRecorderErrorEmptySavePath;
  }
  if (param.recorderInfoUpdateInterval < kMinInfoIntervalMs ||
      param.recorderInfoUpdateInterval > kMaxInfoIntervalMs) {
    changeState(QRTCMediaRecorderStateIdle, QRTCMediaRecorderErrorInfoIntervalOutOfRange);
    return QRTCMediaRecorderErrorInfoIntervalOutOfRange;
  }
  // A file left at the path goes; anything else there (a folder) stays and fails the start.
  std::error_code ignored;
  // The check is needed because remove() would also delete an empty folder. symlink_status does
  // not follow links, so a link to a folder is removed itself and its target stays.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(param.savePath, ignored)))
    std::filesystem::remove(param.savePath, ignored);

  // Frames that reach the recorder before the new writer is in place are refused by
  // acceptsLocked().
  if (QRTCMediaRecorderError error = configureVideoInput(param)) return error;

  QRTCMediaRecorderError error = QRTCMediaRecorderErrorNone;
  std::shared_ptr<recorder::Mp4Writer> writer = makeWriter(param, &error);
  if (!writer) {
    // Turns off the mix that configureVideoInput() may have switched on.
    endVideoMix();
    changeState(QRTCMediaRecorderStateIdle, error);
    return error;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = std::move(writer);
    finishing_ = false;
    resetTimesLocked();
  }
  startProgressTimer(param.recorderInfoUpdateInterval);
  // Samples are accepted from here on, since acceptsLocked() wants both the Recording state and a
  // writer.
  changeState(QRTCMediaRecorderStateRecording, QRTCMediaRecorderErrorNone);
  if (auto audioSession = audioSessionDelegate())
    audioSession->enableExportAudioRecord(true, param.isMediaTypeMixRemote());
  return QRTCMediaRecorderErrorNone;
}

// Chooses where video enters. A type with remote mix gets a node whose output is this recorder,
// driven by a manager set to the size and frame rate of the recording; other types feed the
// recorder directly. The private delegate is then handed the chosen input.
QRTCMediaRecorderError QRTCMediaRecorder::configureVideoInput(const QRTCMediaRecordParam& param) {
  std::shared_ptr<QRTCVideoStreamMixNode> node;
  std::shared_ptr<RTCExtensionFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    params_ = param;
    // The node of an earlier recording goes first, so that videoRecorder() cannot return it for
    // this one.
    videoMixNode_.reset();
    factory = extFactory_;
    if (param.isMediaTypeMixRemote()) {
      node = std::make_shared<QRTCVideoStreamMixNode>();
      node->setLayoutType(param.mixType);
      node->setMainUserId(localUserId_);
    }
  }
  if (node) {
    node->addOutputTarget(shared_from_this());
    auto manager =
        factory ? factory->getInstanceAs<QueloRtcVideoProcessManager>(kQueloRtcVideoProcessManager)
                : nullptr;
    // Also the result when no factory was set. videoMixNode_ is still null then, as the node is
    // stored only once it has its manager.
    if (!manager) return QRTCMediaRecorderErrorMixPluginMissing;
    auto videoParam = std::make_shared<QRTCVideoRecordParam>(videoParamOf(param));
    manager->setupWithConfig(QRTCVideoProcessConfig{
        {videoParam->videoWidth, videoParam->videoHeight}, videoParam->videoFps});
    manager->enableVideoStreamMix(true, videoParam);
    node->setProcessManager(manager);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      videoMixNode_ = node;
    }
    platform::log::write(Level::Info, "[Recorder][Mix] video node configured.");
  }
  std::shared_ptr<QRTCMediaRecorderPrivateDelegate> privateDelegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    privateDelegate = privateDelegate_.lock();
  }
  // Comes after videoMixNode_ is set, because videoRecorder() reads it, and outside the lock,
  // because videoRecorder() takes it.
  if (privateDelegate) privateDelegate->qrtcMediaRecorder(*this, videoRecorder());
  return QRTCMediaRecorderErrorNone;
}

std::shared_ptr<recorder::Mp4Writer> QRTCMediaRecorder::makeWriter(
    const QRTCMediaRecordParam& param, QRTCMediaRecorderError* error) {
  std::string reason;
  // Refuses only a path that can never name a file. Whether the file and the encoders really open
  // shows in startWriting() below, which has an error code of its own.
  auto writer = recorder::Mp4Writer::create(param.savePath, &reason);
  if (!writer) {
    *error = QRTCMediaRecorderErrorCreateWriterFailed;
    return nullptr;
  }
  QRTCAudioRecordParam audio = audioParamOf(param);
  QRTCVideoRecordParam video = videoParamOf(param);
  if (param.recordsAudio()) {
    // The encoders take bits per second, with 1024 to the kilobit: 65 becomes 66560.
    writer->addAudioInput(
        {audio.numberOfChannel, audio.sampleRate, int64_t(audio.audioBitrate) * 1024});
  }
  if (param.recordsVideo()) {
    // Inputs must be added before startWriting(), which refuses later ones.
    writer->addVideoInput(
        {video.videoWidth, video.videoHeight, int64_t(video.videoBitrate) * 1024, video.videoFps});
  }
  logf(Level::Info, "[Recorder] start record [type:%lld][%d×%d][%dfps][%dkbps][path: %s]",
       static_cast<long long>(param.type), video.videoWidth, video.videoHeight, video.videoFps,
       video.videoBitrate, param.savePath.c_str());
  if (!writer->startWriting()) {
    logf(Level::Error, "[Recorder] startWriting error %s", writer->error().c_str());
    *error = QRTCMediaRecorderErrorStartWritingFailed;
    return nullptr;
  }
  return writer;
}

std::shared_ptr<RTCVideoBufferInput> QRTCMediaRecorder::videoRecorder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (videoMixNode_) return videoMixNode_;
  // In a const method shared_from_this() gives a pointer to const, hence the cast. The recorder
  // has to be owned by a shared_ptr.
  return std::const_pointer_cast<QRTCMediaRecorder>(shared_from_this());
}

void QRTCMediaRecorder::muteCameraSource(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a mix node in place the call is ignored and enableVideo_ keeps its value.
  if (videoMixNode_) return;
  enableVideo_ = !mute;
}

bool QRTCMediaRecorder::acceptsLocked(Media media) const {
  if (recorderState_ != QRTCMediaRecorderStateRecording || !writer_ || finishing_) return false;
  // Takes the writer's lock inside the recorder's. The reverse order does not occur, as the writer
  // runs its completion with its own lock released.
  if (writer_->status() != recorder::Mp4Writer::Status::Writing) return false;
  return media == Media::Audio ? writer_->hasAudioInput() : writer_->hasVideoInput();
}

// Looks at the last sample taken, not the one arriving, and in whole seconds: with a limit of
// 120000, a last time of 119.9 s counts as 119 and recording goes on; from 120.0 s the next sample
// ends it.
bool QRTCMediaRecorder::reachedMaxDurationLocked() {
  int64_t wholeSeconds = lastSessionTimeUs_ / 1000000;
  if (wholeSeconds * 1000 < params_.maxDurationMs) return false;
  // Set under the lock, so that samples from the other thread are refused at once and only one
  // caller goes on to stop the recording.
  recorderState_ = QRTCMediaRecorderStateStopped;
  return true;
}

void QRTCMediaRecorder::stopAtMaxDuration() {
  // The delegate hears the reason first; the outcome of the file follows as a second Stopped state
  // from finishedWriting(). Both calls lock mutex_, so the caller must have released it.
  notifyState(QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorMaxDurationReached);
  stopRecord();
}

void QRTCMediaRecorder::inputVideoFrame(std::shared_ptr<RtcVideoFrame> frame,
                                        RTCVideoBufferOutput*) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!enableVideo_ || !acceptsLocked(Media::Video)) return;
  if (reachedMaxDurationLocked()) {
    lock.unlock();
    stopAtMaxDuration();
    return;
  }
  if (!frame || !frame->pixelBuffer) return;
  std::optional<int64_t> time = microseconds(frame->time);
  if (!time) return;
  if (!startTimeUs_) {
    if (*time < 0) return;
    // The first frame with a usable time becomes zero for the video track: after a start at
    // 5000000, a frame at 5040000 is written at 40000.
    startTimeUs_ = *time;
  }
  int64_t relative = *time - *startTimeUs_;
  // A frame older than the first would get a negative time and is left out.
  if (relative < 0) return;
  if (!writer_->isReadyForMoreVideo()) return;
  // Only a sample the writer took moves the recorded time, so the duration and the limit ignore
  // refused ones.
  if (writer_->appendVideo({frame->pixelBuffer, relative})) lastSessionTimeUs_ = relative;
}

void QRTCMediaRecorder::onAudioRecord(const RTCAudioData& data, int32_t sampleRate,
                                      int32_t numOfChannels, int32_t bitDepth, uint64_t timeStamp,
                                      uint32_t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!acceptsLocked(Media::Audio)) return;
  if (reachedMaxDurationLocked()) {
    lock.unlock();
    stopAtMaxDuration();
    return;
  }
  if (!data || bitDepth <= 0 || numOfChannels <= 0 ||
      data->size() < size_t(bitDepth) * size_t(numOfChannels))
    return;
  // Keeps the multiplication by 1000 on the next line within int64_t.
  if (timeStamp > uint64_t(INT64_MAX / 1000)) return;
  int64_t time = int64_t(timeStamp) * 1000;
  // Audio counts from its own first chunk, so its clock need not share an origin with the video
  // times. The result serves the duration and the limit; the writer gets no time for audio.
  if (!audioStartTimeUs_) audioStartTimeUs_ = time;
  int64_t relative = time - *audioStartTimeUs_;
  if (relative < 0) return;
  if (!writer_->isReadyForMoreAudio()) return;
  if (writer_->appendAudio({data, {sampleRate, numOfChannels, bitDepth}}))
    lastSessionTimeUs_ = relative;
}

// Ends in one of three ways: a writer that is no longer writing is released with NotWriting, a
// recording without content is thrown away, and otherwise the file is finished in the background.
// A return of None means only that finishing has begun; the delegate learns the result later.
QRTCMediaRecorderError QRTCMediaRecorder::stopRecord() {
  platform::log::write(Level::Info, "[Recorder] stop record");
  endVideoMix();
  stopProgressTimer();
  std::shared_ptr<recorder::Mp4Writer> writer;
  int64_t recorded = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second stop while the file is being finished changes nothing and sends the delegate no
    // state.
    if (finishing_) return QRTCMediaRecorderErrorNotWriting;
    writer = writer_;
    recorded = lastSessionTimeUs_;
  }
  if (writer && writer->status() != recorder::Mp4Writer::Status::Writing) {
    abandonEmptyRecording(writer);
    changeState(QRTCMediaRecorderStateIdle, QRTCMediaRecorderErrorNotWriting);
    return QRTCMediaRecorderErrorNotWriting;
  }
  // Without a writer the time is 0 too, because both are cleared together, so past this block
  // writer is not null. A recording whose samples all lie at time 0 counts as empty.
  if (recorded <= 0) {
    // Nothing to keep: the empty file goes, so that the next start begins afresh.
    if (writer) abandonEmptyRecording(writer);
    changeState(QRTCMediaRecorderStateStopped, QRTCMediaRecorderErrorNothingRecorded);
    return QRTCMediaRecorderErrorNothingRecorded;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before finishWriting(), whose completion clears it on another thread. From here
    // acceptsLocked() refuses samples.
    finishing_ = true;
  }
  // The recorder stays until the file is finished, even when log-out and the application have
  // both let it go: only then does the audio tap end and the final state reach the delegate.
  writer->finishWriting([self = shared_from_this(), writer] { self->finishedWriting(writer); });
  return QRTCMediaRecorderErrorNone;
}

void QRTCMediaRecorder::finishedWriting(const std::shared_ptr<recorder::Mp4Writer>& writer) {
  // The last progress report has to come before the times are reset below, or it would show a
  // duration of 0.
  reportProgress();
  bool mixRemote = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mixRemote = params_.isMediaTypeMixRemote();
  }
  if (auto audioSession = audioSessionDelegate())
    audioSession->enableExportAudioRecord(false, mixRemote);
  QRTCMediaRecorderError error = QRTCMediaRecorderErrorNone;
  if (writer->status() != recorder::Mp4Writer::Status::Completed) {
    logf(Level::Error, "[Recorder] finished handle error %s", writer->error().c_str());
    error = QRTCMediaRecorderErrorNothingRecorded;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new recording may have put its own writer here by now; that one and its times must stay.
    if (writer_ == writer) {
      writer_.reset();
      finishing_ = false;
      resetTimesLocked();
    }
  }
  changeState(QRTCMediaRecorderStateStopped, error);
}

void QRTCMediaRecorder::abandonEmptyRecording(const std::shared_ptr<recorder::Mp4Writer>& writer) {
  // Does nothing to a writer that has already failed; such a writer is only let go below.
  writer->cancelWriting();
  bool mixRemote = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_ == writer) {
      writer_.reset();
      resetTimesLocked();
    }
    mixRemote = params_.isMediaTypeMixRemote();
  }
  if (auto audioSession = audioSessionDelegate())
    audioSession->enableExportAudioRecord(false, mixRemote);
}

void QRTCMediaRecorder::resetTimesLocked() {
  // Clearing the starts lets the next recording take its zero from its own first samples.
  startTimeUs_.reset();
  audioStartTimeUs_.reset();
  lastSessionTimeUs_ = 0;
}

void QRTCMediaRecorder::destroy() {
  bool writing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing = writer_ && writer_->status() == recorder::Mp4Writer::Status::Writing;
  }
  if (writing) {
    // stopRecord() keeps the recorder alive until the file is finished, so the owner may release
    // it right after this call.
    stopRecord();
    return;
  }
  endVideoMix();
  stopProgressTimer();
}

void QRTCMediaRecorder::endVideoMix() {
  std::shared_ptr<QRTCVideoStreamMixNode> node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    node = videoMixNode_;
  }
  std::shared_ptr<QueloRtcVideoProcessManager> manager = node ? node->processManager() : nullptr;
  if (!node || !manager) return;
  // The manager is called without the mutex. The lock is then taken again, and the node is cleared
  // only if no other has replaced it meanwhile.
  manager->enableVideoStreamMix(false, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  if (videoMixNode_ == node) videoMixNode_.reset();
}

void QRTCMediaRecorder::startProgressTimer(int64_t intervalMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A timer that is already running keeps its interval.
  if (timer_) return;
  std::weak_ptr<QRTCMediaRecorder> weakSelf = weak_from_this();
  // The timer takes seconds: 1000 ms becomes 1.0. The weak pointer keeps the repeating timer from
  // holding the recorder alive.
  timer_ = RTCTimerProxy::initWithInterval(double(intervalMs) / 1000.0, true, [weakSelf] {
    if (auto self = weakSelf.lock()) self->reportProgress();
  });
}

void QRTCMediaRecorder::stopProgressTimer() {
  std::shared_ptr<RTCTimerProxy> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the pointer out leaves timer_ null, so of two stops at once only one invalidates the
    // timer, and the next start can make a new one.
    timer = std::move(timer_);
  }
  if (timer) timer->invalidate();
}

void QRTCMediaRecorder::reportProgress() {
  auto info = std::make_shared<QRTCMediaRecorderInfo>();
  std::shared_ptr<QRTCMediaRecorderDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
    double seconds = double(lastSessionTimeUs_) / 1e6;
    info->recorderFileName = params_.savePath;
    info->durationMs = lastSessionTimeUs_ / 1000;
    // Kilobits to kilobytes: 10 s at 865 kbps are estimated as 1081.25. The name, time and size
    // are read under one lock, so they belong to the same moment.
    info->fileSize = float(seconds * double(recordedKbps(params_)) / 8.0);
  }
  if (delegate) delegate->qrtcMediaRecorder(*this, info);
}
