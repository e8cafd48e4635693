#pragma once

// Configuration of a network interface in the calling thread's network namespace.

#include <string>

// Sets the interface up; false with `error` filled when it cannot.
bool bringInterfaceUp(const std::string& name, std::string& error);

// Gives a point-to-point interface its own IPv4 address and its peer's (the kernel then routes
// the peer through it), then sets it up.
bool setUpPointToPoint(const std::string& name, const std::string& local, const std::string& peer,
                       std::string& error);
