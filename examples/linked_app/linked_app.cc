// Creates a session client on the SDK's main queue and releases it without joining a room, then
// prints the SDK version. Creating the client needs the whole session client and every layer
// below it at link time.

#include <cstdio>
#include <memory>
#include <string>

#include "common/rtc_client.h"
#include "common/rtc_client_delegate.h"
#include "common/rtc_setting_context.h"
#include "platform/dispatch/dispatch_queue.h"
#include "signal/rtc_sdk_version.h"

namespace {

class QuietDelegate : public RTCClientDelegate {};

}  // namespace

int main() {
  auto delegate = std::make_shared<QuietDelegate>();
  bool created = false;
  platform::DispatchQueue::main()->sync([&] {
    auto client = RTCClient::initWithDelegate(delegate, "linked_app", "token",
                                              /*isEnableDataChannel=*/false,
                                              std::make_shared<RTCSettingContext>());
    created = client != nullptr;
    if (client) client->releaseClient();
  });
  if (!created) {
    std::fprintf(stderr, "linked_app: no session client\n");
    return 1;
  }
  std::printf("linked_app: SDK %s\n", rtcSdkVersion().c_str());
  return 0;
}
