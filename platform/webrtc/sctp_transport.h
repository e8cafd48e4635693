#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/webrtc/engine_thread.h"
#include "platform/webrtc/live_objects.h"

struct socket;

namespace platform::rtc {

// Payload protocol identifiers of data-channel messages.
enum SctpPpid : uint32_t {
  kPpidControl = 50,
  kPpidText = 51,
  kPpidBinary = 53,
  kPpidTextEmpty = 56,
  kPpidBinaryEmpty = 57,
};

// One SCTP association in usrsctp's in-memory (AF_CONN) mode. Its packets leave through
// `sendPacket` and enter through receivePacket(); every event reaches the observer on the
// given engine thread. usrsctp is initialised once per process, with its own timer thread, and
// is never shut down (its globals live until the process ends).
class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void onSctpReady() = 0;
    virtual void onSctpMessage(int sid, uint32_t ppid, std::vector<uint8_t> data) = 0;
    // The remote side reset its outgoing stream `sid` (the channel is closing).
    virtual void onSctpIncomingStreamReset(int sid) = 0;
    virtual void onSctpSendReady() = 0;
    virtual void onSctpClosed() = 0;
  };

  enum class SendResult { Ok, Blocked, Error };
  // The largest message this side accepts (announced as a=max-message-size).
  static constexpr size_t kMaxMessageSize = 262144;

  static std::shared_ptr<SctpTransport> create(EngineThread* thread,
                                               std::function<void(std::vector<uint8_t>)> sendPacket,
                                               std::weak_ptr<Observer> observer);
  ~SctpTransport();

  // Binds to this side's own conn address and connects to it with the remote port, as each
  // side of a data-channel association does.
  bool start(int localPort, int remotePort);
  // A packet from the peer. Must not be called from inside the packet output path.
  void receivePacket(const uint8_t* data, size_t size);
  SendResult send(int sid, uint32_t ppid, bool ordered, int maxRetransmits, int maxLifetimeMs,
                  const uint8_t* data, size_t size);
  void resetStream(int sid);
  void close();
  bool isReady() const;

  // Internal entry points of the usrsctp callbacks.
  void onOutbound(const void* data, size_t size);
  void onInbound(void* data, size_t size, uint16_t sid, uint32_t ppid, int flags);

 private:
  SctpTransport(EngineThread* thread, std::function<void(std::vector<uint8_t>)> sendPacket,
                std::weak_ptr<Observer> observer);
  void handleNotification(const std::vector<uint8_t>& data);

  EngineThread* thread_;
  std::function<void(std::vector<uint8_t>)> sendPacket_;
  std::weak_ptr<Observer> observer_;
  uintptr_t id_ = 0;
  mutable std::mutex mutex_;
  // Held while a received packet is being processed and while the socket closes: closing
  // frees the association that the input is working on.
  std::mutex inputMutex_;
  struct socket* socket_ = nullptr;
  bool ready_ = false;
  bool closed_ = false;
  std::map<int, std::vector<uint8_t>> partial_;  // by stream, until end of record
  std::map<int, bool> discarding_;  // streams whose current message is too large to keep
  LiveCounted<LiveKind::SctpAssociation> counted_;
};

}  // namespace platform::rtc
