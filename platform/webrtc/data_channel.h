#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/rtc_data_channel.h"
#include "platform/webrtc/sctp_transport.h"

namespace platform::rtc {

class DataChannelController;

class DataChannelImpl : public RTCDataChannel,
                        public std::enable_shared_from_this<DataChannelImpl> {
 public:
  DataChannelImpl(std::shared_ptr<EngineContext> context,
                  std::weak_ptr<DataChannelController> controller, std::string label,
                  RTCDataChannelConfiguration config);

  std::string label() const override { return label_; }
  bool isOrdered() const override { return config_.isOrdered; }
  int maxRetransmits() const override { return config_.maxRetransmits; }
  int maxPacketLifeTime() const override { return config_.maxPacketLifeTime; }
  std::string protocol() const override { return config_.protocol; }
  bool isNegotiated() const override { return config_.isNegotiated; }
  int channelId() const override;
  RTCDataChannelState readyState() const override;
  uint64_t bufferedAmount() const override;
  void setDelegate(std::weak_ptr<RTCDataChannelDelegate> delegate) override;
  std::shared_ptr<RTCDataChannelDelegate> delegate() const override;
  bool sendData(const RTCDataBuffer& buffer) override;
  void close() override;

  // Controller side.
  void setSid(int sid);
  void setState(RTCDataChannelState state);  // notifies the delegate on the signaling thread
  void deliver(RTCDataBuffer buffer);        // to the delegate on the signaling thread
  const RTCDataChannelConfiguration& config() const { return config_; }
  void addBuffered(int64_t delta);

 private:
  // Under mutex_, so that messages reach the signaling thread in the order they came.
  void postDeliveryLocked(RTCDataBuffer buffer);

  std::shared_ptr<EngineContext> context_;
  std::weak_ptr<DataChannelController> controller_;
  std::string label_;
  RTCDataChannelConfiguration config_;
  mutable std::mutex mutex_;
  int sid_ = -1;
  RTCDataChannelState state_ = RTCDataChannelState::Connecting;
  uint64_t buffered_ = 0;
  std::weak_ptr<RTCDataChannelDelegate> delegate_;
  bool hasDelegate_ = false;
  std::vector<RTCDataBuffer> undelivered_;  // messages that came before a delegate was set
  LiveCounted<LiveKind::DataChannel> counted_;
};

// The data channels of one connection on its SCTP association: stream ids, the open handshake
// (open and acknowledgement messages), reliability per channel and closing by stream reset.
class DataChannelController : public SctpTransport::Observer,
                              public std::enable_shared_from_this<DataChannelController> {
 public:
  using OpenedByRemote = std::function<void(std::shared_ptr<DataChannelImpl>)>;

  DataChannelController(std::shared_ptr<EngineContext> context, OpenedByRemote onRemoteOpened);
  ~DataChannelController() override;

  std::shared_ptr<DataChannelImpl> createChannel(const std::string& label,
                                                 const RTCDataChannelConfiguration& config);
  // Creates the association once the transport is up. `isClient` picks even stream ids.
  void start(std::function<void(std::vector<uint8_t>)> sendPacket, bool isClient, int remotePort);
  void receivePacket(const std::vector<uint8_t>& packet);
  bool started() const;
  void close();

  bool send(DataChannelImpl* channel, const RTCDataBuffer& buffer);
  void closeChannel(DataChannelImpl* channel);

  void onSctpReady() override;
  void onSctpMessage(int sid, uint32_t ppid, std::vector<uint8_t> data) override;
  void onSctpIncomingStreamReset(int sid) override;
  void onSctpSendReady() override;
  void onSctpClosed() override;

 private:
  struct Pending {
    int sid;
    uint32_t ppid;
    bool ordered;
    int maxRetransmits, maxLifetime;
    std::vector<uint8_t> data;
    std::weak_ptr<DataChannelImpl> channel;
  };
  int allocateSidLocked();
  void sendOpenLocked(const std::shared_ptr<DataChannelImpl>& channel);
  bool sendLocked(Pending p);
  void flushLocked();

  std::shared_ptr<EngineContext> context_;
  OpenedByRemote onRemoteOpened_;
  mutable std::mutex mutex_;
  std::shared_ptr<SctpTransport> sctp_;
  bool isClient_ = true;
  bool ready_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<DataChannelImpl>> unassigned_;
  std::map<int, std::shared_ptr<DataChannelImpl>> bySid_;
  std::map<int, bool> acknowledged_;  // channels this side opened: whether the ack came
  std::deque<Pending> queue_;
};

}  // namespace platform::rtc
