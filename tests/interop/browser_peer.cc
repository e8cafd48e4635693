/*
 * Drives the page by JSON messages and checks that an answer fits its offer. The offer, answer and
 * setAnswer methods each build a message and pass it through call, which sends it and waits for a
 * reply carrying the request's own type, so they share one time limit and one way of failing.
 * Separately, descriptionMismatch parses two SDP texts and hands their sections, pair by pair, to
 * sectionMismatch, which reports the first difference it finds.
 */
#include "tests/interop/browser_peer.h"

#include <chrono>

namespace interop {
namespace {

constexpr auto kReplyTimeout = std::chrono::seconds(20);

// An SDP section without a direction attribute means sendrecv, so an empty field is read as that
// before directions are compared.
std::string direction(const platform::rtc::SdpMedia& m) {
  return m.direction.empty() ? "sendrecv" : m.direction;
}

// Whether an answer may take `answer` as its direction for an offered `offer`.
bool allowed(const std::string& offer, const std::string& answer) {
  if (answer == "inactive") return true;
  if (offer == "sendrecv") return true;
  // The answer speaks from its own side, so the directions mirror: an offered sendonly may be
  // answered recvonly or inactive, but not sendonly or sendrecv.
  if (offer == "sendonly") return answer == "recvonly";
  if (offer == "recvonly") return answer == "sendonly";
  // Reached for an offered inactive, which only inactive may answer.
  return false;
}

}  // namespace

std::optional<Json::Value> BrowserPeer::call(const Json::Value& request) {
  harness_.send(request);
  return harness_.receive(request["type"].asString(), kReplyTimeout);
}

std::optional<std::string> BrowserPeer::offer() {
  auto reply = call(message("offer"));
  if (!reply) return std::nullopt;
  return (*reply)["sdp"].asString();
}

std::optional<std::string> BrowserPeer::answer(const std::string& offerSdp) {
  auto request = message("answer");
  request["sdp"] = offerSdp;
  auto reply = call(request);
  if (!reply) return std::nullopt;
  return (*reply)["sdp"].asString();
}

bool BrowserPeer::setAnswer(const std::string& answerSdp) {
  auto request = message("setAnswer");
  request["sdp"] = answerSdp;
  return call(request).has_value();
}

std::optional<Json::Value> BrowserPeer::event(const std::string& type) {
  return harness_.receive(type, kReplyTimeout);
}

std::string BrowserPeer::error() const {
  return harness_.pageError().empty() ? "no reply from the page" : harness_.pageError();
}

std::string sectionMismatch(const platform::rtc::SdpMedia& offer,
                            const platform::rtc::SdpMedia& answer) {
  std::string where = "section " + offer.mid + ": ";
  if (offer.kind != answer.kind) return where + "kind " + offer.kind + " answered " + answer.kind;
  if (offer.mid != answer.mid) return where + "answered as mid " + answer.mid;
  if (offer.rejected() && !answer.rejected()) return where + "rejected, answered as accepted";
  // A rejected answer skips this check, since a section may be refused whatever direction was
  // offered.
  if (!answer.rejected() && !allowed(direction(offer), direction(answer)))
    return where + direction(offer) + " answered " + direction(answer);
  return "";
}

std::string descriptionMismatch(const std::string& offerSdp, const std::string& answerSdp) {
  std::string error;
  auto offer = platform::rtc::parseSdp(offerSdp, &error);
  if (!offer) return "offer does not parse: " + error;
  auto answer = platform::rtc::parseSdp(answerSdp, &error);
  if (!answer) return "answer does not parse: " + error;
  // Equal counts are established first because the loop below indexes both lists with the same i.
  if (offer->media.size() != answer->media.size())
    return std::to_string(offer->media.size()) + " sections offered, " +
           std::to_string(answer->media.size()) + " answered";
  for (size_t i = 0; i < offer->media.size(); ++i)
    if (auto m = sectionMismatch(offer->media[i], answer->media[i]); !m.empty()) return m;
  return "";
}

}  // namespace interop
