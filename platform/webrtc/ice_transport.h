#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/loopback_network.h"

namespace platform::rtc {

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// Kinds of the datagrams that share one transport.
enum class PacketKind : uint8_t { IceRequest = 1, IceResponse = 2, Sctp = 16, Rtp = 32 };

// The transport of one connection over the loopback network: attaches under the local ICE
// user fragment, sends connectivity checks to the remote one (carrying the remote password,
// which the remote checks against its own), and carries SCTP and RTP/RTCP once connected.
// Every callback runs on the given engine thread.
class IceTransport : public std::enable_shared_from_this<IceTransport> {
 public:
  struct Callbacks {
    std::function<void(IceState)> onState;
    // With the datagram's arrival time (see LoopbackNetwork::Receiver).
    std::function<void(PacketKind, std::vector<uint8_t>, int64_t arrivalMs)> onPacket;
  };
  struct Counters {
    uint64_t bytesSent = 0, bytesReceived = 0, packetsSent = 0, packetsReceived = 0;
    int64_t rttMs = 0;
  };

  static std::shared_ptr<IceTransport> create(EngineThread* thread, Callbacks callbacks);
  ~IceTransport();

  // A server endpoint answers checks from any remote that knows its password.
  void setAcceptAnyRemote(bool accept);
  void setCheckTimeoutMs(int ms);
  // Starts (or restarts with new credentials) the connectivity checks.
  void start(const std::string& localUfrag, const std::string& localPwd,
             const std::string& remoteUfrag, const std::string& remotePwd);
  bool send(PacketKind kind, const uint8_t* data, size_t size);
  void stop();

  IceState state() const;
  std::string localAddress() const;
  std::string remoteAddress() const;
  std::string localUfrag() const;
  std::string remoteUfrag() const;
  Counters counters() const;

 private:
  IceTransport(EngineThread* thread, Callbacks callbacks);
  void onDatagram(const std::string& from, std::vector<uint8_t> datagram, int64_t arrivalMs);
  void sendCheck();
  void tick(uint64_t generation);
  void setState(IceState state);

  EngineThread* thread_;
  Callbacks callbacks_;
  mutable std::mutex mutex_;
  std::unique_ptr<LoopbackNetwork::Attachment> attachment_;
  std::string localUfrag_, localPwd_, remoteUfrag_, remotePwd_, remoteAddress_;
  bool acceptAny_ = false;
  int checkTimeoutMs_ = 10000;
  IceState state_ = IceState::New;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point startedAt_, lastHeard_;
  int responses_ = 0;
  Counters counters_;
};

}  // namespace platform::rtc
