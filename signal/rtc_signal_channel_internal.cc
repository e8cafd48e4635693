/*
 * Turns message texts and optional numbers into strings fit for a log line, and builds from them
 * an error handler that logs a refusal.
 */
#include "signal/rtc_signal_channel_internal.h"

#include <utility>

#include "platform/log/log.h"

namespace signal_internal {

std::string forLog(const std::string& text) {
  // Masking runs before the cut, so it sees the whole text.
  std::string masked = platform::log::maskSecretsInText(text);
  if (masked.size() > kMaxLoggedText) {
    // A three-byte character starting at 4095 has a continuation byte at 4096, so the cut moves to
    // 4095.
    size_t cut = kMaxLoggedText;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
    masked.resize(cut);
    masked += "...";
  }
  return masked;
}

std::string numberText(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : std::string("(null)");
}

RtcJanusTransaction::ErrorHandler refusalLogger(std::string request) {
  return [request = std::move(request)](std::optional<int64_t> code,
                                        std::optional<std::string> reason) {
    platform::log::logf(platform::log::Level::Warning, "%s refused by the server: %s %s",
                        request.c_str(), numberText(code).c_str(),
                        forLog(reason.value_or("")).c_str());
    return int64_t(0);
  };
}

}  // namespace signal_internal
