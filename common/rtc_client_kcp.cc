// The session client's tunnelled transport: the signalling WebSocket goes to a local TCP
// listener whose connection is carried over KCP to the KCP server.
#include <mutex>
#include <random>

#include "common/rtc_client.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/rtc_utilities.h"
#include "platform/log/log.h"
#include "source/xkcp_client.h"

using platform::log::Level;
using platform::log::logf;

namespace {

// The last resolved address of the KCP server, shared by every client of the process.
std::mutex& kcpCacheMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& kcpServerIpCache() {
  static std::string cache;
  return cache;
}

// The address to tunnel to, or empty when the KCP server does not resolve. The cache is
// reused only for the built-in host; any other host is resolved again on every connect.
std::string resolveKcpServer(const std::string& domain) {
  std::lock_guard<std::mutex> lock(kcpCacheMutex());
  std::string& cache = kcpServerIpCache();
  if (cache.empty() || domain != kDefaultKcpServerHost) {
    // The resolver logs a failure itself.
    cache = RTCUtilities::getIpAddressFromDomain(domain).value_or("");
  }
  return cache;
}

// A local proxy port from 10201 to 10299.
int32_t pickKcpLocalPort() {
  std::random_device random;
  return 10201 + std::uniform_int_distribution<int32_t>(0, 98)(random);
}

// How many ports of the range a start tries when the one picked is held by someone else.
constexpr int kListenerAttempts = 5;

}  // namespace

std::shared_ptr<platform::DispatchQueue> RTCClient::kcpEventQueue() {
  static const std::shared_ptr<platform::DispatchQueue> queue =
      platform::DispatchQueue::create("qvrtc.ios.thread.libevent");
  return queue;
}

void RTCClient::connectToRoomWithId(const std::string& roomName, int64_t userId,
                                    const std::string& displayName, bool isCompulsive) {
  ownerQueue().check();
  userId_ = userId;
  roomName_ = roomName;
  nickName_ = displayName;
  if (refuseDataChannelSignalling()) return;
  if (signalChannelMode_ != 1) {
    setupSignalChannelWithRoomName(roomName, userId, displayName, isCompulsive);
    return;
  }
  platform::log::write(Level::Info, "[RTC] kcp objc kcp init");
  std::shared_ptr<platform::DispatchQueue> queue = kcpEventQueue();
  // A tunnel still running for an earlier session gives the queue up.
  xkcp_client_stop();
  const int32_t localPort = nextKcpLocalPort();
  queue->async([self = shared_from_this(), roomName, userId, displayName, localPort, isCompulsive] {
    self->startKcpTunnelBlock(roomName, userId, displayName, localPort, isCompulsive);
  });
}

int32_t RTCClient::nextKcpLocalPort() const {
  return kcpLocalPortPicker_ ? kcpLocalPortPicker_() : pickKcpLocalPort();
}

void RTCClient::startKcpTunnelBlock(const std::string& roomName, int64_t userId,
                                    const std::string& displayName, int32_t localPort,
                                    bool isCompulsive) {
  platform::log::write(Level::Info, "[RTC] kcp objc kcp queue start");
  if (isRtcClientClosed_ != -1) {
    platform::log::write(Level::Info,
                         "[RTC] kcp switch to tcp due to objc queue error2 rtc closed != -1");
    return;
  }
  const JoinArguments join{roomName, userId, displayName, isCompulsive};
  const std::string address = resolveKcpServer(kcpServerDomain_);
  if (address.empty()) {
    // Direct connection with the server the application set, or the defaults.
    ownerQueue().post(shared_from_this(), [join](RTCClient& client) {
      client.setupSignalChannelAfterKcpStart(join, std::nullopt);
    });
    return;
  }
  // The channel is set up only once the local listener is bound by this tunnel, so the
  // WebSocket never reaches whatever else may hold the port; other ports of the range are tried
  // before the tunnel is given up.
  bool channelPosted = false;
  int32_t port = localPort;
  int32_t result = 0;
  for (int attempt = 1;; ++attempt) {
    result = xkcp_client_start(address.c_str(), kcpServerPort_, port, nullptr, [&](int32_t ready) {
      if (ready != 0) return;
      channelPosted = true;
      const KcpTunnelRun run{xkcp_client_run_id(), port, address};
      ownerQueue().post(shared_from_this(), [join, run](RTCClient& client) {
        client.setupSignalChannelAfterKcpStart(join, run);
      });
    });
    if (channelPosted || result != XKCP_ERR_LISTENER || attempt == kListenerAttempts) break;
    port = nextKcpLocalPort();
  }
  if (channelPosted) {
    logf(Level::Info, "[RTC] kcp tunnel ended (%d)", result);
    return;
  }
  logf(Level::Warning, "[RTC] kcp tunnel could not start (%d, proxy port:%d), switch to tcp mode",
       result, port);
  ownerQueue().post(shared_from_this(), [join](RTCClient& client) {
    client.setupSignalChannelAfterKcpStart(join, std::nullopt);
  });
}

void RTCClient::setupSignalChannelAfterKcpStart(const JoinArguments& join,
                                                const std::optional<KcpTunnelRun>& run) {
  ownerQueue().check();
  if (isRtcClientClosed_ != -1) {
    platform::log::write(Level::Info,
                         "[RTC] kcp switch to tcp due to objc queue error2 rtc closed != -1");
    if (run) xkcp_client_stop_unconnected(run->id);
    return;
  }
  if (run) {
    kcpTunnelRunId_ = run->id;
    setSignalServerUrlWithSSL(kKcpLocalProxyHost, std::to_string(run->localPort), kcpEnableCrypto_);
    logf(Level::Info, "[RTC] set kcp domain:%s, ip:%s, port:%d, proxy port:%d, crypto:%d",
         kcpServerDomain_.c_str(), run->address.c_str(), kcpServerPort_, run->localPort,
         kcpEnableCrypto_ ? 1 : 0);
  }
  setupSignalChannelWithRoomName(join.roomName, join.userId, join.displayName, join.isCompulsive);
}

void RTCClient::stopUnconnectedKcpTunnel() {
  if (kcpTunnelRunId_) xkcp_client_stop_unconnected(*kcpTunnelRunId_);
  kcpTunnelRunId_.reset();
}
