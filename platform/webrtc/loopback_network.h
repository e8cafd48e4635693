#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Impairments of datagrams sent over one direction of a link.
struct LinkCondition {
  double lossPercent = 0;  // 0 to 100
  int delayMs = 0;
  int jitterMs = 0;  // each datagram gets a further uniform delay of 0 to jitterMs
};

// The process-wide in-process network of the engine. An endpoint is found by its ICE user
// fragment; datagrams are delivered on the network's own thread, never inside send().
class LoopbackNetwork {
 public:
  // `arrivalMs` is the time on the steady clock (ms since its epoch) at which the datagram
  // reached the receiver: its send time plus the link's delay, as a socket's receive time stamp
  // would give it, however late the network's thread gets to handing it over.
  using Receiver = std::function<void(const std::string& fromUfrag, std::vector<uint8_t> datagram,
                                      int64_t arrivalMs)>;

  // Detaches its endpoint when destroyed; after that no datagram reaches its receiver.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual const std::string& ufrag() const = 0;
    // "127.0.0.1:<port>", unique per attachment.
    virtual const std::string& address() const = 0;
  };

  static LoopbackNetwork& instance();

  // None when the user fragment is empty or already attached.
  std::unique_ptr<Attachment> attach(const std::string& ufrag, Receiver receiver);
  // False when no endpoint is attached under `toUfrag` (the datagram is dropped).
  bool send(const std::string& fromUfrag, const std::string& toUfrag,
            std::vector<uint8_t> datagram);

  // One direction, from the endpoint `fromUfrag` to `toUfrag`.
  void setLinkCondition(const std::string& fromUfrag, const std::string& toUfrag,
                        LinkCondition condition);
  // Both directions between two endpoints.
  void setLinkConditionBetween(const std::string& ufragA, const std::string& ufragB,
                               LinkCondition condition);
  // Links without a condition of their own.
  void setDefaultLinkCondition(LinkCondition condition);
  void clearLinkConditions();

  size_t attachedCount() const;
  uint64_t deliveredCount() const;
  uint64_t droppedCount() const;

  struct Impl;

 private:
  LoopbackNetwork();
  ~LoopbackNetwork();
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
