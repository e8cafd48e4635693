#pragma once

// Where the benchmark makes sockets and runs threads: the network it started in, or a network
// namespace of its own. Network namespaces belong to threads, so a thread of a place enters the
// namespace once, when it starts, and never leaves it; threads it starts and sockets it makes
// stay there, and a socket keeps working from any thread afterwards.
//
// A namespace made here has no name in the file system: it lives while its descriptor, a
// thread or a socket of it does, so the kernel removes it, and every device in it, on every
// exit of the process, a crash included.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/kcp/unique_fd.h"

class NetworkPlace {
 public:
  // The network the process started in.
  static NetworkPlace here();
  // A new, empty namespace with its loopback interface up; nullopt with `error` filled when
  // this process may not make one.
  static std::optional<NetworkPlace> newNamespace(std::string& error);

  // Starts a thread in this place.
  std::thread thread(std::function<void()> body) const;

  // Runs `work` on a thread of this place and returns what it returns.
  template <class Work>
  auto run(Work work) const -> decltype(work()) {
    std::optional<decltype(work())> result;
    thread([&] { result.emplace(work()); }).join();
    return std::move(*result);
  }

 private:
  explicit NetworkPlace(std::shared_ptr<const UniqueFd> ns) : namespace_(std::move(ns)) {}
  // Null for the network the process started in.
  std::shared_ptr<const UniqueFd> namespace_;
};

// A process without privileges may still make network namespaces inside a user namespace of
// its own. That is only possible while the process has a single thread, so this is called
// first thing in main; it does nothing for root or where user namespaces are not allowed.
void enterUserNamespaceIfUnprivileged();
