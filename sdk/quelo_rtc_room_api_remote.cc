/*
 * Matches remote video tracks with the views or external renderers that show them. In multi-person
 * mode each stream has a record in remoteStreamInfoDict_, keyed by user and target; otherwise one
 * track and one view are kept in single fields. Track and view may come in either order, and
 * whichever comes second causes the binding. remoteStreamMutex_ guards this state and is taken
 * before stateMutex_ when both are needed. Changes to streams are reported to the app through
 * postStreamInfo.
 */
#include "platform/log/log.h"
#include "sdk/quelo_rtc_room_api.h"

namespace {

using platform::log::Level;
using platform::log::logf;

}  // namespace

// ---- Binding ----

void QueloRtcRoomApi::addViewRenderer(const std::shared_ptr<RTCVideoTrack>& track,
                                      const std::shared_ptr<RTCRemoteVideoView>& view,
                                      int64_t userId) {
  if (!track || !view || !view->renderer()) return;
  // The renderer's first-frame and pause events feed the session's service-level records,
  // which only exist while server statistics are on.
  std::weak_ptr<RTCReceivedVideoStatsDelegate> statsDelegate;
  if (options().isEnableStatsReportServer) statsDelegate = weak_from_this();
  track->addRendererWithDelegate(view->renderer(), statsDelegate, userId);
}

// Attaches the view and also registers the user as a source with the recorder, if it mixes.
// moveTrack calls addViewRenderer directly instead and so leaves the recorder's sources as they
// are.
void QueloRtcRoomApi::bindTrack(const std::shared_ptr<RTCVideoTrack>& track,
                                const std::shared_ptr<RTCRemoteVideoView>& view, int64_t userId) {
  if (!track || !view || !view->renderer()) return;
  addViewRenderer(track, view, userId);
  if (auto mix = recorderMultiInput()) mix->addSource(userId);
}

void QueloRtcRoomApi::unbindTrack(const std::shared_ptr<RTCVideoTrack>& track,
                                  const std::shared_ptr<RTCRemoteVideoView>& view) {
  if (!track || !view || !view->renderer()) return;
  // The view would otherwise go on showing the last picture of a track it no longer shows.
  view->renderer()->clearFrame();
  track->removeRenderer(view->renderer());
}

// Either view may be null: without an old view this just attaches, without a new one it just
// detaches, and without a track it does nothing.
void QueloRtcRoomApi::moveTrack(const std::shared_ptr<RTCVideoTrack>& track,
                                const std::shared_ptr<RTCRemoteVideoView>& from,
                                const std::shared_ptr<RTCRemoteVideoView>& to, int64_t userId) {
  unbindTrack(track, from);
  addViewRenderer(track, to, userId);
}

// Null can mean that the stream is unknown or that it has no view yet.
std::shared_ptr<RTCRemoteVideoView> QueloRtcRoomApi::remoteViewFor(
    int64_t userId, const std::optional<std::string>& target) {
  std::lock_guard lock(remoteStreamMutex_);
  auto record = remoteStreamInfoDict_.find(RemoteStreamTable::keyFor(userId, target));
  return record ? record->remoteVideoView : nullptr;
}

// ---- Arrival and removal ----

void QueloRtcRoomApi::remoteVideoArrived(std::shared_ptr<RTCVideoTrack> track,
                                         const std::string& streamId,
                                         const std::optional<std::string>& desc, int64_t userId,
                                         const std::optional<std::string>& attribute) {
  const auto o = options();
  std::weak_ptr<QueloRtcApiRenderDelegate> renderDelegate;
  {
    std::lock_guard lock(stateMutex_);
    renderDelegate = videoExternalRenderDelegate_;
  }
  std::lock_guard lock(remoteStreamMutex_);
  // Kept for setRemoteDisplay(view), which receives no user ID and attaches the track under this
  // one.
  remoteUserId_ = userId;
  auto info = std::make_shared<RtcStreamInfo>(userId, streamId, RtcStreamStateRemoteVideoTrackAdded,
                                              attribute.value_or(""), nullptr);
  info->streamDesc = desc.value_or("");
  if (o.isMultiPersonsMode) {
    const std::string key = RemoteStreamTable::keyFor(userId, desc);
    // A record may already exist because setRemoteDisplay stored a view before the track came. It
    // is then filled in, not replaced, so that view is kept and bound below.
    auto record = remoteStreamInfoDict_.find(key);
    if (!record) {
      record = std::make_shared<StreamInfor>();
      remoteStreamInfoDict_.store(key, record, userId, desc.value_or(kVideoTarget));
    }
    record->isUesed = true;
    record->userId = userId;
    record->streamID = streamId;
    record->attribute = attribute.value_or("");
    record->videoTrack = track;
    // External rendering takes the place of the view: the track gets a renderer that reports to
    // the app's delegate, stored under the record's key so that removal can find it.
    if (o.isExternalVideoRender) {
      auto render = RtcExternalVideoRender::initWithDelegate(renderDelegate, userId);
      if (track) track->addRenderer(render);
      videoExternalRenderGroup_[key] = render;
    } else if (record->remoteVideoView) {
      bindTrack(track, record->remoteVideoView, userId);
      logf(Level::Info,
           "[Display] Binded view and track for user: %lld @didReceiveRemoteVideoTrack",
           static_cast<long long>(userId));
    }
    // May still be null; the app then learns of the stream first and supplies a view afterwards.
    info->remoteView = record->remoteVideoView;
  } else {
    remoteStreamAttribute_ = attribute;
    remoteVideoTrack_ = track;
    if (o.isExternalVideoRender) {
      videoExternalRender_ = RtcExternalVideoRender::initWithDelegate(renderDelegate, userId);
      if (track) track->addRenderer(videoExternalRender_);
    } else if (pRemoteVideoView_) {
      bindTrack(track, pRemoteVideoView_, userId);
      info->remoteView = pRemoteVideoView_;
    }
  }
  postStreamInfo(std::move(info));
}

// Detaches a leaving user's track and tells the app. In multi-person mode the first record with
// this user ID is removed and the call ends, so one call removes at most one record. Without a
// match nothing is reported.
void QueloRtcRoomApi::remoteStreamRemoved(const std::string& streamId, int64_t userId) {
  const auto o = options();
  // Decides whether the track-removed notice is followed by a stream-removed one. With pruned
  // signalling on and subscribeMode 1 the app gets just the first; with pruned signalling off, or
  // mode 0, it gets both.
  const bool secondNotice = !settings_->enablePruneSignal() || o.subscribeMode == 0;
  std::lock_guard lock(remoteStreamMutex_);
  if (o.isMultiPersonsMode) {
    for (const std::string& key : remoteStreamInfoDict_.keys()) {
      auto record = remoteStreamInfoDict_.find(key);
      if (!record) continue;
      const bool same = record->userId && *record->userId == userId;
      logf(Level::Info, "[ravo] remove stream info key:%s, userId:%s, removeUserId:%lld, equal:%s",
           key.c_str(), record->userId ? std::to_string(*record->userId).c_str() : "(null)",
           static_cast<long long>(userId), same ? "yes" : "no");
      if (!same) continue;
      if (o.isExternalVideoRender) {
        auto render = videoExternalRenderGroup_.find(key);
        if (render != videoExternalRenderGroup_.end()) {
          if (record->videoTrack) record->videoTrack->removeRenderer(render->second);
          videoExternalRenderGroup_.erase(render);
        }
      } else {
        unbindTrack(record->videoTrack, record->remoteVideoView);
      }
      if (auto mix = recorderMultiInput()) mix->removeSource(userId);
      // Built before record->reset(), while the attribute and view can still be read from the
      // record.
      auto removed =
          std::make_shared<RtcStreamInfo>(userId, streamId, RtcStreamStateRemoteVideoTrackRemoved,
                                          record->attribute, record->remoteVideoView);
      record->reset();
      postStreamInfo(std::move(removed));
      // The record's own key: a user's screen-share record goes, not the camera one.
      remoteStreamInfoDict_.remove(key);
      if (secondNotice) {
        postStreamInfo(
            std::make_shared<RtcStreamInfo>(userId, streamId, RtcStreamStateRemoteStreamRemoved,
                                            remoteStreamAttribute_.value_or(""), nullptr));
      }
      return;
    }
    return;
  }
  // In single mode a stream that never had a video track gives the stream-removed notice alone,
  // while one with a track takes the track-removed path below.
  if (!remoteVideoTrack_) {
    postStreamInfo(std::make_shared<RtcStreamInfo>(userId, streamId,
                                                   RtcStreamStateRemoteStreamRemoved,
                                                   remoteStreamAttribute_.value_or(""), nullptr));
    return;
  }
  auto removed =
      std::make_shared<RtcStreamInfo>(userId, streamId, RtcStreamStateRemoteVideoTrackRemoved,
                                      remoteStreamAttribute_.value_or(""), nullptr);
  if (o.isExternalVideoRender) {
    // With external rendering, the notice is sent when a renderer was attached.
    if (videoExternalRender_) {
      remoteVideoTrack_->removeRenderer(videoExternalRender_);
      postStreamInfo(std::move(removed));
    }
  } else {
    unbindTrack(remoteVideoTrack_, pRemoteVideoView_);
    postStreamInfo(std::move(removed));
  }
  // The track is forgotten but pRemoteVideoView_ stays, so the next track to arrive is bound to
  // the same view.
  remoteVideoTrack_.reset();
  remoteStreamAttribute_.reset();
}

// Detaches every remote track without sending notices to the app. Both the external renderer and
// the view are tried for each record, whatever isExternalVideoRender says now, because
// setRenderDelegate can turn that option on after a track was bound to a view.
void QueloRtcRoomApi::removeAllRemoteStreams() {
  std::lock_guard lock(remoteStreamMutex_);
  for (const auto& [key, record] : remoteStreamInfoDict_.records()) {
    if (!record) continue;
    if (auto render = videoExternalRenderGroup_.find(key);
        render != videoExternalRenderGroup_.end()) {
      if (record->videoTrack) record->videoTrack->removeRenderer(render->second);
    }
    unbindTrack(record->videoTrack, record->remoteVideoView);
    record->reset();
  }
  // Cleared after the loop, which still needs the renderers to take them off their tracks.
  videoExternalRenderGroup_.clear();
  if (remoteVideoTrack_ && videoExternalRender_) {
    remoteVideoTrack_->removeRenderer(videoExternalRender_);
  }
  unbindTrack(remoteVideoTrack_, pRemoteVideoView_);
  videoExternalRender_.reset();
  remoteVideoTrack_.reset();
  remoteStreamAttribute_.reset();
  // Emptied, not discarded: the next log-in stores its streams in the same table.
  remoteStreamInfoDict_.clear();
}

// Hands out a copy, so the caller can read the fields without the lock. The track and view inside
// it are still the shared objects.
std::optional<StreamInfor> QueloRtcRoomApi::remoteStreamRecord(int64_t userId,
                                                               const std::string& target) const {
  std::lock_guard lock(remoteStreamMutex_);
  auto record = remoteStreamInfoDict_.find(RemoteStreamTable::keyFor(userId, target));
  if (!record) return std::nullopt;
  return *record;
}

size_t QueloRtcRoomApi::remoteStreamCount() const {
  std::lock_guard lock(remoteStreamMutex_);
  return remoteStreamInfoDict_.records().size();
}

// ---- Views ----

void QueloRtcRoomApi::setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId) {
  setRemoteDisplay(std::move(view), userId, kVideoTarget);
}

void QueloRtcRoomApi::setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId,
                                       const std::string& mediaTarget) {
  std::lock_guard lock(remoteStreamMutex_);
  const std::string key = RemoteStreamTable::keyFor(userId, mediaTarget);
  // A null view drops the whole record, including any track it held, and not just its link to the
  // view.
  if (!view) {
    remoteStreamInfoDict_.remove(key);
    logf(Level::Info,
         "[Display] setRemoteDisplay remoteVideoView is nil for [user: %lld][target: %s]",
         static_cast<long long>(userId), mediaTarget.c_str());
    return;
  }
  // The ID and delegate let each rendered frame come back through remoteVideoView with the right
  // user for the recorder.
  view->setUserId(userId);
  view->setRenderDelegate(weak_from_this());
  auto record = remoteStreamInfoDict_.find(key);
  // The view came first: it waits in a new record until remoteVideoArrived finds it and binds the
  // track.
  if (!record) {
    record = std::make_shared<StreamInfor>();
    record->userId = userId;
    record->remoteVideoView = view;
    remoteStreamInfoDict_.store(key, record, userId, mediaTarget);
    return;
  }
  // The first view stays. Changing the view of a running stream is the task of updateDisplay.
  if (record->remoteVideoView) {
    logf(Level::Info,
         "[Display] setRemoteDisplay remoteVideoView have existed for [user: %lld][target: %s]",
         static_cast<long long>(userId), mediaTarget.c_str());
    return;
  }
  record->remoteVideoView = view;
  if (record->videoTrack) {
    logf(Level::Info, "[Display] Binded veiw and track for user: %lld @setRemoteDisplay",
         static_cast<long long>(userId));
    bindTrack(record->videoTrack, view, userId);
  } else {
    logf(Level::Info, "[Display] remote video track isn't arrival or nil for %lld",
         static_cast<long long>(userId));
  }
}

// Serves single mode, where the view belongs to no particular user. If no track has arrived, the
// view is just remembered for remoteVideoArrived; a null view detaches the current one.
void QueloRtcRoomApi::setRemoteDisplay(std::shared_ptr<RTCRemoteVideoView> view) {
  std::lock_guard lock(remoteStreamMutex_);
  // Moving a track to the view it already has would clear the picture for no reason.
  if (view == pRemoteVideoView_) return;
  moveTrack(remoteVideoTrack_, pRemoteVideoView_, view, remoteUserId_);
  pRemoteVideoView_ = std::move(view);
}

// Swaps the view of a user's camera stream; other targets are not reachable here. The record must
// exist already, but its track may be missing, in which case the new view waits for it.
void QueloRtcRoomApi::updateDisplay(std::shared_ptr<RTCRemoteVideoView> view, int64_t userId) {
  if (!view) return;
  std::lock_guard lock(remoteStreamMutex_);
  auto record = remoteStreamInfoDict_.find(RemoteStreamTable::keyFor(userId, kVideoTarget));
  if (!record) {
    logf(Level::Info, "[Display] updateDisplay video stream not arrival");
    return;
  }
  if (record->remoteVideoView == view) return;
  view->setUserId(userId);
  view->setRenderDelegate(weak_from_this());
  // The record still names the old view at this point, which is how moveTrack knows what to
  // detach.
  moveTrack(record->videoTrack, record->remoteVideoView, view, userId);
  record->remoteVideoView = std::move(view);
}

// Takes a picture of the local preview or of a remote view and reports failures through
// completion. The locks protect just the lookup; the snapshot itself runs on a shared pointer
// after they are released.
void QueloRtcRoomApi::takeVideoSnapshot(int64_t userId, const std::string& mediaTarget,
                                        RTCVideoRenderer::SnapshotBlock completion) {
  if (!completion) return;
  int64_t ownId = 0;
  {
    std::lock_guard lock(stateMutex_);
    ownId = userId_;
  }
  std::shared_ptr<RTCVideoRenderer> renderer;
  // With own ID 42, both 0 and 42 mean the local preview, where mediaTarget plays no part, and 43
  // looks up a remote record.
  if (userId != 0 && userId != ownId) {
    std::lock_guard lock(remoteStreamMutex_);
    auto record = remoteStreamInfoDict_.find(RemoteStreamTable::keyFor(userId, mediaTarget));
    if (record && record->remoteVideoView) renderer = record->remoteVideoView->renderer();
  } else {
    renderer = localPreview();
  }
  if (!renderer) {
    completion(nullptr, RtcSnapshotErrorNoRenderer);
    return;
  }
  if (!renderer->respondsToSnapshot()) {
    completion(nullptr, RtcSnapshotErrorNotSupported);
    return;
  }
  renderer->snapshot(
      [completion = std::move(completion)](std::shared_ptr<RtcPixelBuffer> image, int32_t) {
        // The renderer's own status number is ignored: a missing image is what counts as failure.
        if (image) {
          completion(std::move(image), RtcSnapshotErrorNone);
        } else {
          completion(nullptr, RtcSnapshotErrorNoImage);
        }
      });
}

// Switches to external rendering for tracks that arrive from now on. Tracks already bound to a
// view stay there, and renderers already made keep the delegate they were created with.
void QueloRtcRoomApi::setRenderDelegate(std::weak_ptr<QueloRtcApiRenderDelegate> delegate) {
  std::lock_guard lock(stateMutex_);
  options_.isExternalVideoRender = true;
  videoExternalRenderDelegate_ = std::move(delegate);
}
