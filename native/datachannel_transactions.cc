#include "native/datachannel_transactions.h"

#include <random>
#include <string_view>
#include <utility>

#include "platform/dispatch/owner_queue.h"

namespace {

uint32_t randomSeed() {
  try {
    std::random_device device("/dev/urandom");
    return device();
  } catch (...) {
    // Without the device the ids are still unique among the pending ones, which is all that
    // matching needs.
    return static_cast<uint32_t>(std::random_device()());
  }
}

}  // namespace

std::string RandomString(size_t length) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::mt19937 generator(randomSeed());
  std::uniform_int_distribution<size_t> index(0, kAlphabet.size() - 1);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text.push_back(kAlphabet[index(generator)]);
  return text;
}

DataChannelTransactions::DataChannelTransactions(std::shared_ptr<platform::DispatchQueue> owner,
                                                 IdSource drawId)
    : owner_(std::move(owner)), drawId_(std::move(drawId)) {
  if (!drawId_) drawId_ = [] { return RandomString(kIdLength); };
}

std::string DataChannelTransactions::add(SignalResponseCallback callback) {
  platform::checkOnQueue(*owner_);
  std::string id = drawId_();
  while (pending_.count(id) != 0) id = drawId_();
  pending_.emplace(id, std::move(callback));
  return id;
}

std::optional<SignalResponseCallback> DataChannelTransactions::take(const std::string& id) {
  platform::checkOnQueue(*owner_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  SignalResponseCallback callback = std::move(it->second);
  pending_.erase(it);
  return callback;
}

bool DataChannelTransactions::contains(const std::string& id) const {
  platform::checkOnQueue(*owner_);
  return pending_.count(id) != 0;
}

size_t DataChannelTransactions::size() const {
  platform::checkOnQueue(*owner_);
  return pending_.size();
}
