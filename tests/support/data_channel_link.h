#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/webrtc/data_channel.h"
#include "platform/webrtc/engine_context.h"
#include "platform/webrtc/sctp_packet_link.h"
#include "tests/support/data_channel_inbox.h"

namespace platform::test {

// One side's data channels over an SCTP link: the association's packets go both ways through
// the link, the association starts, as the client or the server, once the link is connected,
// and the channels that the peer opens deliver their messages into the inbox.
class LinkedDataChannels {
 public:
  LinkedDataChannels(std::shared_ptr<rtc::EngineContext> context,
                     const std::shared_ptr<rtc::SctpPacketLink>& link, bool isClient,
                     int remotePort = 5000)
      : controller_(std::make_shared<rtc::DataChannelController>(
            std::move(context),
            [inbox = std::weak_ptr<DataChannelInbox>(inbox_),
             opened = std::weak_ptr<Opened>(opened_)](std::shared_ptr<rtc::DataChannelImpl> c) {
              c->setDelegate(inbox);
              if (auto o = opened.lock()) o->add(std::move(c));
            })) {
    std::weak_ptr<rtc::SctpPacketLink> weakLink = link;
    std::weak_ptr<rtc::DataChannelController> weakChannels = controller_;
    link->setSink({[weakChannels](std::vector<uint8_t> packet, int64_t) {
                     if (auto c = weakChannels.lock()) c->receivePacket(packet);
                   },
                   [weakChannels, weakLink, isClient, remotePort](rtc::TransportState state) {
                     auto c = weakChannels.lock();
                     if (!c || state != rtc::TransportState::Connected || c->started()) return;
                     c->start(
                         [weakLink](std::vector<uint8_t> packet) {
                           if (auto l = weakLink.lock()) l->send(packet.data(), packet.size());
                         },
                         isClient, remotePort);
                   }});
  }

  const std::shared_ptr<rtc::DataChannelController>& controller() const { return controller_; }
  const std::shared_ptr<DataChannelInbox>& inbox() const { return inbox_; }
  // The first channel that the peer opened, once it has.
  std::shared_ptr<rtc::DataChannelImpl> remoteChannel() { return opened_->first(); }

 private:
  class Opened {
   public:
    void add(std::shared_ptr<rtc::DataChannelImpl> channel) {
      std::lock_guard<std::mutex> lock(mutex_);
      channels_.push_back(std::move(channel));
    }
    std::shared_ptr<rtc::DataChannelImpl> first() {
      std::lock_guard<std::mutex> lock(mutex_);
      return channels_.empty() ? nullptr : channels_.front();
    }

   private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<rtc::DataChannelImpl>> channels_;
  };

  // Before the controller, whose callback they are captured into.
  std::shared_ptr<DataChannelInbox> inbox_ = std::make_shared<DataChannelInbox>();
  std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
  std::shared_ptr<rtc::DataChannelController> controller_;
};

}  // namespace platform::test
