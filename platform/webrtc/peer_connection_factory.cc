/*
 * Creates audio and video sources, tracks and peer connections. Options, network settings, the
 * audio device and test failures are kept in one EngineContext, which is passed to each connection
 * made here, so they belong to the factory and not to a single connection. Sources and tracks are
 * created without that context.
 */
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/media_track.h"
#include "platform/webrtc/peer_connection.h"
#include "platform/webrtc/rtc_peer_connection_factory.h"
#include "platform/webrtc/voice_engine_transport.h"

RTCPeerConnectionFactory::RTCPeerConnectionFactory()
    : context_(std::make_shared<platform::rtc::EngineContext>()) {
  // Counted once context_ exists: if creating it throws, no destructor runs to take the count
  // back.
  platform::rtc::liveCounter(platform::rtc::LiveKind::Factory).fetch_add(1);
}

RTCPeerConnectionFactory::~RTCPeerConnectionFactory() {
  // Connections share ownership of the context, so it can outlive the factory.
  platform::rtc::liveCounter(platform::rtc::LiveKind::Factory).fetch_sub(1);
}

void RTCPeerConnectionFactory::setOptions(const RTCPeerConnectionFactoryOptions& options) {
  context_->setOptions(options);
}

RTCPeerConnectionFactoryOptions RTCPeerConnectionFactory::options() const {
  return context_->options();
}

void RTCPeerConnectionFactory::setPacketNetworkSettings(
    const platform::rtc::PacketNetworkSettings& settings) {
  context_->setNetworkSettings(settings);
}

platform::rtc::PacketNetworkSettings RTCPeerConnectionFactory::packetNetworkSettings() const {
  return context_->networkSettings();
}

void RTCPeerConnectionFactory::setAudioDeviceModule(
    std::shared_ptr<platform::rtc::AudioDeviceModule> device) {
  // A null device hands the context a null voice engine instead of a wrapper around nothing.
  context_->setVoiceEngine(device ? platform::rtc::VoiceEngineTransport::create(std::move(device))
                                  : nullptr);
}

std::shared_ptr<RTCAudioSource> RTCPeerConnectionFactory::audioSourceWithConstraints(
    const RTCMediaConstraints&) {
  // The constraints are ignored.
  return std::make_shared<platform::rtc::AudioSourceImpl>();
}

std::shared_ptr<RTCAudioTrack> RTCPeerConnectionFactory::audioTrackWithSource(
    std::shared_ptr<RTCAudioSource> source, const std::string& trackId) {
  // A track is not made without a source; the caller gets null.
  if (!source) return nullptr;
  return std::make_shared<platform::rtc::AudioTrackImpl>(trackId, std::move(source));
}

std::shared_ptr<RTCVideoSource> RTCPeerConnectionFactory::videoSource() {
  return std::make_shared<platform::rtc::VideoSourceImpl>();
}

std::shared_ptr<RTCVideoTrack> RTCPeerConnectionFactory::videoTrackWithSource(
    std::shared_ptr<RTCVideoSource> source, const std::string& trackId) {
  if (!source) return nullptr;
  return std::make_shared<platform::rtc::VideoTrackImpl>(trackId, std::move(source));
}

std::shared_ptr<RTCPeerConnection> RTCPeerConnectionFactory::peerConnectionWithConfiguration(
    const RTCConfiguration& configuration, const RTCMediaConstraints& constraints,
    std::weak_ptr<RTCPeerConnectionDelegate> delegate) {
  auto pc = std::make_shared<platform::rtc::PeerConnectionImpl>(context_, configuration,
                                                                constraints, std::move(delegate));
  // Must follow make_shared, since the connection cannot refer to itself by shared_ptr in its
  // constructor, and must precede the return so that callers get an initialized connection.
  pc->initialize();
  return pc;
}

void RTCPeerConnectionFactory::failNextForTesting(RTCPeerConnectionOperation operation,
                                                  std::string message) {
  // Goes to the shared context, so it names a kind of operation, not a particular connection.
  context_->failNext(operation, std::move(message));
}
