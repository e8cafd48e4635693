#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One message of a data channel: its bytes and whether it is binary (else UTF-8 text).
class RTCDataBuffer {
 public:
  RTCDataBuffer(std::vector<uint8_t> data, bool isBinary)
      : data_(std::move(data)), isBinary_(isBinary) {}
  RTCDataBuffer(const std::string& text, bool isBinary)
      : data_(text.begin(), text.end()), isBinary_(isBinary) {}

  const std::vector<uint8_t>& data() const { return data_; }
  bool isBinary() const { return isBinary_; }

 private:
  std::vector<uint8_t> data_;
  bool isBinary_;
};

// Reliability and ordering of a new data channel. The defaults are a reliable, ordered,
// in-band negotiated channel.
struct RTCDataChannelConfiguration {
  bool isOrdered = true;
  // -1: no limit. At most one of the two limits may be set.
  int maxRetransmits = -1;
  int maxPacketLifeTime = -1;
  bool isNegotiated = false;
  int channelId = -1;
  std::string protocol;
};

enum class RTCDataChannelState { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

class RTCDataChannel;

// Callbacks of a data channel, all on the engine's signaling thread. Each does nothing unless
// overridden.
class RTCDataChannelDelegate {
 public:
  virtual ~RTCDataChannelDelegate() = default;
  virtual void dataChannelDidChangeState(const std::shared_ptr<RTCDataChannel>& /*dataChannel*/) {}
  virtual void dataChannelDidReceiveMessageWithBuffer(
      const std::shared_ptr<RTCDataChannel>& /*dataChannel*/, const RTCDataBuffer& /*buffer*/) {}
  virtual void dataChannelDidChangeBufferedAmount(
      const std::shared_ptr<RTCDataChannel>& /*dataChannel*/, uint64_t /*amount*/) {}
};

// A data channel carried by the connection's SCTP association.
class RTCDataChannel {
 public:
  virtual ~RTCDataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool isOrdered() const = 0;
  virtual int maxRetransmits() const = 0;
  virtual int maxPacketLifeTime() const = 0;
  virtual std::string protocol() const = 0;
  virtual bool isNegotiated() const = 0;
  // The SCTP stream id; -1 until the association's role is known.
  virtual int channelId() const = 0;
  virtual RTCDataChannelState readyState() const = 0;
  virtual uint64_t bufferedAmount() const = 0;

  // Held weakly.
  virtual void setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate) = 0;
  virtual std::shared_ptr<RTCDataChannelDelegate> delegate() const = 0;

  // Queues one message; false when the channel is not open or the message is refused.
  virtual bool sendData(const RTCDataBuffer& buffer) = 0;
  virtual void close() = 0;
};
