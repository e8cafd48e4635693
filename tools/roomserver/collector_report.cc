/*
 * Turns a request target into a checked report: the path is compared, the single message value is
 * cut from the query and decoded from Base64, and the text is split into a known tag and JSON
 * whose envelope is then tested. The first step that fails ends the work with a reason and no
 * partial result. Nothing is remembered between calls.
 */
#include "tools/roomserver/collector_report.h"

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_base64.h"

namespace roomserver {
namespace {

constexpr std::string_view kLogTag = "[RTC_LOG]";
// No tag is a prefix of another, so the order of the search does not matter.
constexpr std::string_view kTags[] = {"[RTC_QUALITY_CONTROL]", "[RTC_SLI]", kLogTag,
                                      "[RTC_ANTI_WEAK]"};

std::optional<CollectedReport> fail(std::string* error, const char* reason) {
  if (error) *error = reason;
  return std::nullopt;
}

// The single "message" value of a query; absent when it is missing or repeated.
std::optional<std::string_view> messageValue(std::string_view query) {
  std::optional<std::string_view> found;
  while (true) {
    const size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // The value is taken as it stands, without percent-decoding. "a=1&message=QQ" gives "QQ", and
    // "message=" gives an empty value, which is not the same as absent.
    if (pair.substr(0, 8) == "message=") {
      if (found) return std::nullopt;
      found = pair.substr(8);
    }
    // Must come before the removal: npos + 1 wraps to 0, and the loop would never end.
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return found;
}

// The result points into kTags, not into the text, so it stays valid when the text is moved.
std::optional<std::string_view> knownTag(std::string_view text) {
  for (std::string_view tag : kTags) {
    if (text.substr(0, tag.size()) == tag) return tag;
  }
  return std::nullopt;
}

// Returns null for a sound envelope, otherwise the first fault found.
const char* envelopeFault(const Json::Value& report, bool logReport) {
  if (!report.isObject()) return "the report is not a JSON object";
  if (!platform::jsonString(report, "env")) return "\"env\" is not a string";
  if (!platform::jsonString(report, "appId")) return "\"appId\" is not a string";
  const Json::Value* roomId = platform::jsonMember(report, "roomId");
  // isIntegral() also accepts a number such as 5.0, and negative ones; the timestamp therefore
  // gets a further unsigned check below.
  if (!roomId || !roomId->isIntegral()) return "\"roomId\" is not an integer";
  const Json::Value* timestamp = platform::jsonMember(report, "timestamp");
  if (!timestamp || !timestamp->isIntegral() || !platform::jsonUInt64(report, "timestamp")) {
    return "\"timestamp\" is not an unsigned integer";
  }
  const Json::Value* userId = platform::jsonMember(report, "userId");
  if (!userId || !userId->isIntegral()) return "\"userId\" is not an integer";
  const Json::Value* message = platform::jsonMember(report, "message");
  if (!message) return "\"message\" is missing";
  if (logReport && !message->isString()) return "the message of a log report is not a string";
  if (!logReport && !message->isObject()) return "the message is not an object";
  return nullptr;
}

}  // namespace

bool isCollectPath(std::string_view target) {
  // Without a "?" the whole target is compared, so a bare "/collect" passes here and fails later
  // for want of a query.
  return target.substr(0, target.find('?')) == "/collect";
}

std::optional<CollectedReport> decodeCollectTarget(std::string_view target, std::string* error) {
  if (!isCollectPath(target)) return fail(error, "not the collect path");
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return fail(error, "no query");
  const auto base64 = messageValue(target.substr(question + 1));
  if (!base64) return fail(error, "no single \"message\" in the query");
  auto text = RTCBase64StringEncoder::base64DecodeString(*base64);
  if (!text) return fail(error, "the message is not Base64 of UTF-8 text");
  const auto tag = knownTag(*text);
  if (!tag) return fail(error, "the text does not begin with a known tag");
  const std::string_view json = std::string_view(*text).substr(tag->size());
  // Not even a space may stand between the tag and the brace.
  if (json.empty() || json.front() != '{') return fail(error, "no JSON object right after the tag");
  auto report = platform::jsonParse(json);
  if (!report) return fail(error, "the text after the tag is not JSON");
  if (const char* fault = envelopeFault(*report, *tag == kLogTag)) return fail(error, fault);
  CollectedReport collected;
  collected.tag = std::string(*tag);
  collected.report = std::move(*report);
  // Moved last, because json is a view into this text.
  collected.text = std::move(*text);
  return collected;
}

}  // namespace roomserver
