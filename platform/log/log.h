#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { Verbose = 0, Debug = 1, Info = 2, Warning = 3, Error = 4 };

// Receives every line that passes the threshold. The default sink writes to standard error.
using Sink = std::function<void(Level level, std::string_view line)>;

void setSink(Sink sink);
void resetSink();
void setThreshold(Level level);
Level threshold();

// Writes one already formatted line (the caller's tag such as "[RTC]" is part of it).
void write(Level level, std::string_view line);

// printf-style formatting into a std::string. Outside input goes in as an argument, never as
// the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The one masking function for secrets (tokens, ICE passwords, SDES keys, "dest_token"):
// every path that logs a secret passes it through here.
std::string maskSecret(std::string_view secret);

// Masks the secrets inside texts that carry them: "token=" query values, "a=ice-pwd:" and
// "inline:" SDP values, and JSON string members named "token", "dest_token", "pwd",
// "ice_pwd", "icePwd", "sdes_key", "key" or ending in "_icePwd" or "_hash".
std::string maskSecretsInText(std::string_view text);

}  // namespace platform::log
