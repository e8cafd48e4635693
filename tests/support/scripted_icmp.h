#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/core_log.h"
#include "native/event_engine.h"
#include "native/event_timer.h"
#include "native/icmp_echo.h"
#include "native/icmp_transport.h"
#include "native/lastmile_probe.h"

namespace lastmile_test {

using Bytes = std::vector<uint8_t>;

inline uint32_t ipv4(const char* text) {
  uint32_t address = 0;
  inet_pton(AF_INET, text, &address);
  return address;
}

// Timers that fire only when the test advances the time.
class ManualTimers : public TimerSource {
 public:
  std::unique_ptr<TimerBase> create_timer(std::function<void()> callback, uint64_t ms,
                                          bool repeat) override {
    auto timer = std::make_unique<Timer>(*this, std::move(callback), repeat ? ms : 0);
    if (repeat) timer->start(ms);
    return timer;
  }
  int64_t now_ms() const override { return now_; }

  // Moves the time forward 1 ms at a time, firing every timer that comes due.
  void advance(int64_t ms) {
    for (int64_t step = 0; step < ms; ++step) {
      ++now_;
      fireDue();
    }
  }

 private:
  struct Timer : TimerBase {
    Timer(ManualTimers& owner, std::function<void()> callback, uint64_t period)
        : owner(owner), callback(std::move(callback)), period(period) {}
    ~Timer() override { owner.armed_.erase(this); }
    int32_t start(uint64_t ms) override {
      owner.armed_[this] = owner.now_ + static_cast<int64_t>(ms);
      return 0;
    }
    int32_t stop() override {
      owner.armed_.erase(this);
      return 0;
    }
    ManualTimers& owner;
    std::function<void()> callback;
    uint64_t period;
  };

  void fireDue() {
    for (bool fired = true; fired;) {
      fired = false;
      for (auto& [timer, due] : armed_) {
        if (due > now_) continue;
        Timer* t = timer;
        if (t->period != 0) {
          due = now_ + static_cast<int64_t>(t->period);
        } else {
          armed_.erase(t);
        }
        t->callback();
        fired = true;
        break;
      }
    }
  }

  int64_t now_ = 1'000'000;
  std::map<Timer*, int64_t> armed_;
};

// A transport that records what is sent and hands the test's packets to the prober.
class ScriptedIcmp : public IcmpTransport {
 public:
  struct Sent {
    Bytes packet;
    uint32_t address;
  };
  struct State {
    std::mutex mutex;
    std::vector<Sent> sent;
    std::deque<Bytes> inbox;
    ReadableHandler onReadable;
    bool opens = true;
    ssize_t sendResult = -2;  // -2: the packet's length
    IcmpReplyLayout layout = IcmpReplyLayout::kWithIpHeader;
    std::optional<uint16_t> kernelIdentifier;

    std::vector<Sent> sentPackets() {
      std::lock_guard<std::mutex> lock(mutex);
      return sent;
    }
    // Queues a packet and tells the prober, on the calling thread.
    void deliver(Bytes packet) {
      ReadableHandler handler;
      {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(std::move(packet));
        handler = onReadable;
      }
      if (handler) handler();
    }
  };

  explicit ScriptedIcmp(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool open(ReadableHandler onReadable) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->opens) return false;
    state_->onReadable = std::move(onReadable);
    return true;
  }
  ~ScriptedIcmp() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onReadable = nullptr;
  }
  ssize_t sendTo(std::span<const uint8_t> packet, uint32_t address) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sent.push_back({Bytes(packet.begin(), packet.end()), address});
    return state_->sendResult == -2 ? static_cast<ssize_t>(packet.size()) : state_->sendResult;
  }
  ssize_t receive(std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->inbox.empty()) return -1;
    Bytes packet = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    const size_t length = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), length);
    return static_cast<ssize_t>(length);
  }
  IcmpReplyLayout replyLayout() const override { return state_->layout; }
  std::optional<uint16_t> kernelIdentifier() const override { return state_->kernelIdentifier; }

 private:
  std::shared_ptr<State> state_;
};

// Fills the checksum field at `field` of bytes [offset, offset + length).
inline void setChecksum(Bytes& bytes, size_t offset, size_t length, size_t field) {
  bytes[field] = bytes[field + 1] = 0;
  const uint16_t checksum =
      internetChecksum(std::span<const uint8_t>(bytes).subspan(offset, length));
  std::memcpy(bytes.data() + field, &checksum, 2);
}

// The reply a host gives to `request`: the ICMP message with type `type`, checksummed, behind
// a 20-byte IPv4 header from the target to us when `withIpHeader`.
inline Bytes replyTo(const Bytes& request, bool withIpHeader, uint8_t type = kIcmpEchoReply) {
  Bytes icmp = request;
  icmp[0] = type;
  setChecksum(icmp, 0, icmp.size(), 2);
  if (!withIpHeader) return icmp;
  Bytes packet = {0x45, 0, 0, static_cast<uint8_t>(20 + icmp.size()), 0, 0, 0x40, 0, 64, 1, 0, 0};
  uint32_t from = 0;
  std::memcpy(&from, request.data() + 16, 4);
  const uint32_t to = ipv4("127.0.0.1");
  packet.resize(20);
  std::memcpy(packet.data() + 12, &from, 4);
  std::memcpy(packet.data() + 16, &to, 4);
  setChecksum(packet, 0, 20, 10);
  packet.insert(packet.end(), icmp.begin(), icmp.end());
  return packet;
}

// Opens when the native core logs a line that contains `fragment`, on whichever thread logs it:
// for work that ends on a thread of its own with that line and reports nothing else.
class CoreLogLatch {
 public:
  explicit CoreLogLatch(std::string fragment) : previous_(coreLogThreshold()) {
    setCoreLogThreshold(kCoreLogInfo);
    setCoreLogSink([this, fragment = std::move(fragment)](int32_t, std::string_view line) {
      if (!opened_ && line.find(fragment) != std::string_view::npos) {
        opened_ = true;
        open_.set_value();
      }
    });
  }
  ~CoreLogLatch() {
    setCoreLogSink({});
    setCoreLogThreshold(previous_);
  }
  bool waitOpen() {
    return opened_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  int32_t previous_;
  bool opened_ = false;  // touched only by the sink, which runs under the log's own lock
  std::promise<void> open_;
  std::future<void> opened_future_ = open_.get_future();
};

inline constexpr const char* kRouteTableHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A default route line through `gatewayHex` (the address as the kernel's table prints it).
inline std::string defaultRoute(const char* gatewayHex) {
  return std::string("eth0\t00000000\t") + gatewayHex + "\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
}

// The process-wide probe on a scripted transport, with a routing table the test writes.
// Restores the previous setup when it goes.
class ScriptedProbe {
 public:
  ScriptedProbe() : previous_(LastmileProbeCurrentSetup()) {}
  ~ScriptedProbe() {
    LastmileProbeRelease();
    LastmileProbeUseSetup(previous_);
    for (const std::string& path : routeFiles_) std::remove(path.c_str());
  }

  // Probes started from now on read `routes` (lines below the column line). The file is this
  // process's own: test programs that run at the same time share the temporary directory, and
  // one that rewrote the table while another's probe read it left that probe without a gateway.
  void useRoutes(const std::string& routes, const std::string& name) {
    const std::string path =
        ::testing::TempDir() + "lastmile_routes_" + name + "_" + std::to_string(::getpid());
    std::ofstream(path) << kRouteTableHeader << routes;
    routeFiles_.push_back(path);
    auto state = icmp;
    auto engine = engine_;
    LastmileProbeUseSetup({path, [state, engine](std::shared_ptr<EventEngine> e) {
                             *engine = e;
                             return std::make_unique<ScriptedIcmp>(state);
                           }});
  }

  std::set<uint32_t> destinations() {
    std::set<uint32_t> addresses;
    for (const auto& sent : icmp->sentPackets()) addresses.insert(sent.address);
    return addresses;
  }

  // Answers every echo sent so far on the probe's thread, and returns once it has.
  bool answerAll() {
    auto engine = engine_->lock();
    if (!engine) return false;
    auto state = icmp;
    auto sent = icmp->sentPackets();
    return engine->runAndWait(
               [state, sent] {
                 for (const auto& echo : sent) state->deliver(replyTo(echo.packet, true));
               },
               5000) == 0;
  }

  bool engineGone() const { return engine_->expired(); }

  std::shared_ptr<ScriptedIcmp::State> icmp = std::make_shared<ScriptedIcmp::State>();

 private:
  LastmileProbeSetup previous_;
  std::vector<std::string> routeFiles_;
  std::shared_ptr<std::weak_ptr<EventEngine>> engine_ =
      std::make_shared<std::weak_ptr<EventEngine>>();
};

}  // namespace lastmile_test
