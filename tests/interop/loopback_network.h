#pragma once

#include <string>

namespace interop {

// Moves the calling thread, and every thread and process it starts afterwards, into a network
// namespace of its own whose only interface is loopback, up. Nothing the browser sends can
// leave it, and its peer connections can only gather 127.0.0.1. False with `error` set where
// this process may not make one.
bool enterLoopbackOnlyNetwork(std::string& error);

}  // namespace interop
