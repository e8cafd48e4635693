#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "native/rtc_datachannel_records.h"
#include "platform/dispatch/dispatch_queue.h"

using SignalResponseCallback = std::function<void(const SignalResponse&)>;

// A text of `length` characters drawn uniformly from the 62 letters and digits, from a
// Mersenne Twister seeded with one value of the system's random device.
std::string RandomString(size_t length);

// The requests that wait for their response, by transaction id. The table is touched both by
// requests and by received responses, so it belongs to one queue: every call must arrive there
// (checked in builds with thread checks).
class DataChannelTransactions {
 public:
  using IdSource = std::function<std::string()>;
  static constexpr size_t kIdLength = 12;

  // `drawId` makes candidate ids; by default RandomString(kIdLength).
  explicit DataChannelTransactions(std::shared_ptr<platform::DispatchQueue> owner,
                                   IdSource drawId = {});

  // Enters the callback under a new id, drawn again while it collides with a pending one.
  std::string add(SignalResponseCallback callback);
  // Takes the entry out, so that its callback may itself make requests; absent when no
  // request waits under `id`.
  std::optional<SignalResponseCallback> take(const std::string& id);
  bool contains(const std::string& id) const;
  size_t size() const;

 private:
  std::shared_ptr<platform::DispatchQueue> owner_;
  IdSource drawId_;
  std::map<std::string, SignalResponseCallback> pending_;
};
