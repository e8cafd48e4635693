/*
 * Collects peer connection and data channel callbacks in one mutex-guarded object, and turns the
 * engine's callback-style calls into blocking ones for tests. A test makes a recorder with
 * makeRecorder, hands it over as delegate, drives offer, answer and descriptions through the
 * helpers, then polls what was recorded. The helpers share no state with the recorder: each keeps
 * its own mutex, result and done flag, which its completion fills in.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "tests/support/wait.h"

namespace webrtc_test {

using platform::test::waitUntil;

// Records what a connection reports.
class Recorder : public RTCPeerConnectionDelegate, public RTCDataChannelDelegate {
 public:
  void peerConnectionDidAddStream(const PC&, const std::shared_ptr<RTCMediaStream>& s) override {
    std::lock_guard<std::mutex> l(mutex);
    addedStreams.push_back(s);
  }
  void peerConnectionDidRemoveStream(const PC&, const std::shared_ptr<RTCMediaStream>&) override {
    std::lock_guard<std::mutex> l(mutex);
    removedStreams++;
  }
  void peerConnectionDidChangeIceConnectionState(const PC&, RTCIceConnectionState s) override {
    std::lock_guard<std::mutex> l(mutex);
    iceStates.push_back(s);
  }
  // The recorder makes itself the delegate of a channel opened by the remote side, so that
  // channel's messages land in the same list. This relies on selfWeak being set; with an empty one
  // the channel is kept but its messages have no delegate to go to.
  void peerConnectionDidOpenDataChannel(const PC&,
                                        const std::shared_ptr<RTCDataChannel>& dc) override {
    std::lock_guard<std::mutex> l(mutex);
    remoteChannels.push_back(dc);
    dc->setDelegate(selfWeak);
  }
  void peerConnectionDidStartReceivingOnTransceiver(
      const PC&, const std::shared_ptr<RTCRtpTransceiver>& t) override {
    std::lock_guard<std::mutex> l(mutex);
    receivingTransceivers.push_back(t);
  }
  void peerConnectionDidAddReceiver(
      const PC&, const std::shared_ptr<RTCRtpReceiver>& r,
      const std::vector<std::shared_ptr<RTCMediaStream>>& s) override {
    std::lock_guard<std::mutex> l(mutex);
    addedReceivers.push_back({r, s});
  }
  void dataChannelDidReceiveMessageWithBuffer(const std::shared_ptr<RTCDataChannel>& dc,
                                              const RTCDataBuffer& b) override {
    std::lock_guard<std::mutex> l(mutex);
    // The text is built from a begin and end pair, so zero bytes inside a payload are kept and its
    // size matches the buffer.
    messages.push_back({dc->label(), std::string(b.data().begin(), b.data().end()), b.isBinary()});
  }

  struct Message {
    std::string label, text;
    bool binary;
  };
  // Searches the whole history, so a state that was reached and then left still counts. It takes
  // the mutex itself, which is not recursive, so the caller must not already hold it.
  bool hasIceState(RTCIceConnectionState s) {
    std::lock_guard<std::mutex> l(mutex);
    for (auto x : iceStates)
      if (x == s) return true;
    return false;
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> l(mutex);
    return messages.size();
  }

  // Guards the lists and the counter below. Code that reads those fields directly while callbacks
  // may still arrive must hold it.
  std::mutex mutex;
  // Weak because a shared pointer to itself would keep the recorder alive forever.
  std::weak_ptr<RTCDataChannelDelegate> selfWeak;
  std::vector<RTCIceConnectionState> iceStates;
  std::vector<std::shared_ptr<RTCDataChannel>> remoteChannels;
  std::vector<std::shared_ptr<RTCMediaStream>> addedStreams;
  std::vector<std::shared_ptr<RTCRtpTransceiver>> receivingTransceivers;
  std::vector<
      std::pair<std::shared_ptr<RTCRtpReceiver>, std::vector<std::shared_ptr<RTCMediaStream>>>>
      addedReceivers;
  std::vector<Message> messages;
  int removedStreams = 0;
};

// selfWeak can only be filled once a shared pointer owns the object, so this happens here and not
// in a constructor.
inline std::shared_ptr<Recorder> makeRecorder() {
  auto r = std::make_shared<Recorder>();
  r->selfWeak = r;
  return r;
}

// Runs one engine call with a completion and waits for it.
inline std::shared_ptr<RTCSessionDescription> createOffer(
    RTCPeerConnection& pc, const RTCMediaConstraints& c = RTCMediaConstraints()) {
  std::mutex m;
  std::shared_ptr<RTCSessionDescription> out;
  bool done = false;
  pc.offerForConstraints(c, [&](std::shared_ptr<RTCSessionDescription> d, std::optional<RTCError>) {
    std::lock_guard<std::mutex> l(m);
    out = d;
    done = true;
  });
  waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return done;
  });
  std::lock_guard<std::mutex> l(m);
  return out;
}

inline std::shared_ptr<RTCSessionDescription> createAnswer(
    RTCPeerConnection& pc, const RTCMediaConstraints& c = RTCMediaConstraints()) {
  std::mutex m;
  std::shared_ptr<RTCSessionDescription> out;
  bool done = false;
  pc.answerForConstraints(c,
                          [&](std::shared_ptr<RTCSessionDescription> d, std::optional<RTCError>) {
                            std::lock_guard<std::mutex> l(m);
                            out = d;
                            done = true;
                          });
  waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return done;
  });
  std::lock_guard<std::mutex> l(m);
  return out;
}

// Empty string on success, else the error message.
inline std::string setDescription(RTCPeerConnection& pc, std::shared_ptr<RTCSessionDescription> d,
                                  bool local) {
  std::mutex m;
  std::optional<RTCError> err;
  bool done = false;
  auto cb = [&](std::optional<RTCError> e) {
    std::lock_guard<std::mutex> l(m);
    err = e;
    done = true;
  };
  if (local)
    pc.setLocalDescription(d, cb);
  else
    pc.setRemoteDescription(d, cb);
  waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return done;
  });
  std::lock_guard<std::mutex> l(m);
  // Checked before err, which is also empty when no completion has run and would otherwise read as
  // success.
  if (!done) return "timeout";
  // An error without a message becomes "error", so a failure never looks like the empty string
  // that means success.
  return err ? (err->message.empty() ? "error" : err->message) : "";
}

// An empty result can mean either no reports or no completion by the end of the wait.
inline std::vector<RTCLegacyStatsReport> getStats(RTCPeerConnection& pc) {
  std::mutex m;
  std::vector<RTCLegacyStatsReport> out;
  bool done = false;
  pc.statsForTrack(nullptr, RTCStatsOutputLevel::Debug, [&](std::vector<RTCLegacyStatsReport> r) {
    std::lock_guard<std::mutex> l(m);
    out = std::move(r);
    done = true;
  });
  waitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return done;
  });
  std::lock_guard<std::mutex> l(m);
  return out;
}

}  // namespace webrtc_test
