/*
 * Stateless helpers for random text, URL encoding, IPv4 lookup, JSON conversion, and splitting and
 * joining strings. Both JSON parsers go through one function that checks the top level and logs
 * failures. The lookup and the JSON helpers report failure as an absent value, so callers must
 * test the result before using it.
 */
#include "platform/foundation/rtc_utilities.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <random>

#include "platform/foundation/json.h"
#include "platform/log/log.h"

namespace {

constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";

// Fills `out` with random bytes from the system's cryptographic generator.
void randomBytes(unsigned char* out, size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  // RAND_bytes fails only when the generator cannot be seeded; the kernel's source is the
  // same one it would have used.
  std::random_device device;
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(device());
}

bool isUnreserved(unsigned char c) {
  return kUnreserved.find(static_cast<char>(c)) != kUnreserved.npos;
}

// Text such as "5" is valid JSON but not a container, so it gets its own error text and is
// dropped. Syntax errors and wrong top levels then share the one log line, under the caller's
// function name and line.
std::optional<Json::Value> parseContainer(std::string_view text, const char* function, int line) {
  std::string error;
  std::optional<Json::Value> value = platform::jsonParse(text, &error);
  if (value && !value->isObject() && !value->isArray()) {
    error = "JSON text did not start with array or object";
    value.reset();
  }
  if (!value) {
    platform::log::logf(platform::log::Level::Error, "(%s:%d %s): Error parsing JSON: %s",
                        __FILE_NAME__, line, function, error.c_str());
  }
  return value;
}

}  // namespace

std::string RTCUtilities::randomStringWithLength(int n) {
  if (n <= 0) return std::string();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  // Bytes below 248 (= 4 * 62) map uniformly onto the alphabet; the rest are drawn again.
  constexpr unsigned kLimit = 4 * kRandomAlphabet.size();
  // On average 62 of the 64 bytes survive the limit below (64 * 248 / 256), so short strings
  // usually need one draw and longer ones repeat it.
  unsigned char buffer[64];
  while (out.size() < static_cast<size_t>(n)) {
    randomBytes(buffer, sizeof buffer);
    for (unsigned char b : buffer) {
      // Keeping 248 to 255 would favour the first eight letters, since 248 % 62 is 0 again, the
      // index of "a".
      if (b >= kLimit) continue;
      out.push_back(kRandomAlphabet[b % kRandomAlphabet.size()]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

std::string RTCUtilities::encodeUrlComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Covers the worst case, in which each byte grows to three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // The value must be unsigned before it is shifted: byte 0xE9 then indexes 14 and 9 and gives
    // "%E9", while a negative char would index outside the digits.
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::optional<std::string> RTCUtilities::getIpAddressFromDomain(const std::string& host) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> first;

  // The resolver takes the name as ASCII text; other names do not resolve.
  bool ascii = !host.empty();
  // An embedded null matters because c_str() would end there and a shorter, different name would
  // be looked up.
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') ascii = false;
  }
  if (ascii) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) == 0) {
      // Frees the list on every way out of this block; the address has been copied into a string
      // by then.
      std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
      for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
            ai->ai_addrlen < sizeof(sockaddr_in)) {
          continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        first = text;
        break;
      }
    }
  }

  // Measured for failed lookups and refused names too, so the cost line is logged on each call.
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  platform::log::logf(platform::log::Level::Info, "get kcp server dns cost: %0.0f ms", elapsedMs);
  if (first) {
    platform::log::logf(platform::log::Level::Info, "get kcp server ip:%s", first->c_str());
  } else {
    platform::log::write(platform::log::Level::Info,
                         "fail to resolve kcp server dns, switch to tcp mode");
  }
  return first;
}

std::optional<std::string> RTCUtilities::jsonStr(const Json::Value& object) {
  if (!object.isObject()) return std::nullopt;
  return platform::jsonCompact(object);
}

std::optional<Json::Value> RTCUtilities::dictionaryWithJSONString(std::string_view text) {
  // The function name and line are taken here, not in the shared parser, so the log shows which
  // entry point was called.
  return parseContainer(text, __func__, __LINE__);
}

std::optional<Json::Value> RTCUtilities::dictionaryWithJSONData(std::string_view data) {
  return parseContainer(data, __func__, __LINE__);
}

std::vector<std::string> RTCUtilities::componentsSeparatedByString(std::string_view text,
                                                                   std::string_view separator) {
  std::vector<std::string> parts;
  // An empty separator would match at the current position without moving forward, and the loop
  // below would never end.
  if (separator.empty()) return {std::string(text)};
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      // After a trailing separator, start equals the text's size. substr accepts that position and
      // yields the empty last part: "a," gives "a" and "".
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, end - start));
    start = end + separator.size();
  }
}

std::string RTCUtilities::componentsJoinedByString(const std::vector<std::string>& parts,
                                                   std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // An empty list and a list of one empty part both join to empty text, which splits back into
    // one empty part.
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}
