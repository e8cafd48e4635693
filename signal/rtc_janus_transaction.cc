/*
 * Builds the JSON envelope of one signalling request and holds the handlers for its outcome. The
 * factories fill one of three kind strings and leave the others empty, and the envelope is shaped
 * by which one is set. The id and kind are constant after construction, so building an envelope
 * takes no lock; the mutex guards only the handlers.
 */
#include "signal/rtc_janus_transaction.h"

#include <utility>

#include "platform/foundation/json.h"
#include "platform/foundation/rtc_utilities.h"

RtcJanusTransaction::RtcJanusTransaction(std::string janus, std::string message, std::string qrtc)
    : tid_(RTCUtilities::randomStringWithLength(kTidLength)),
      janus_(std::move(janus)),
      message_(std::move(message)),
      qrtc_(std::move(qrtc)) {}

std::shared_ptr<RtcJanusTransaction> RtcJanusTransaction::initWithJanus(const std::string& janus) {
  return std::make_shared<RtcJanusTransaction>(janus, std::string(), std::string());
}

std::shared_ptr<RtcJanusTransaction> RtcJanusTransaction::initWithMessage(
    const std::string& message) {
  return std::make_shared<RtcJanusTransaction>(std::string(), message, std::string());
}

std::shared_ptr<RtcJanusTransaction> RtcJanusTransaction::initWithQrtc(const std::string& qrtc) {
  return std::make_shared<RtcJanusTransaction>(std::string(), std::string(), qrtc);
}

RtcJanusTransaction::SuccessHandler RtcJanusTransaction::success() const {
  std::lock_guard<std::mutex> lock(mu_);
  return success_;
}

void RtcJanusTransaction::setSuccess(SuccessHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  success_ = std::move(handler);
}

RtcJanusTransaction::ErrorHandler RtcJanusTransaction::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void RtcJanusTransaction::setError(ErrorHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  error_ = std::move(handler);
}

std::optional<Json::Value> RtcJanusTransaction::getSignalMessageDictWithSessionId(
    std::optional<int64_t> sessionId, const Json::Value& body, const Json::Value& info) const {
  if (message_.empty() && janus_.empty() && qrtc_.empty()) return std::nullopt;

  Json::Value outBody = body.isObject() ? body : Json::Value(Json::objectValue);
  Json::Value envelope(Json::objectValue);
  envelope["transaction"] = tid_;

  const bool needsSession = !(janus_ == "setup" || qrtc_ == "qrtc_join");
  if (needsSession) {
    if (!sessionId) return std::nullopt;
    envelope["session_id"] = Json::Int64(*sessionId);
  }

  // Only the message kind writes into the body, which is why the body is attached afterwards:
  // "configure" with an empty body still sends {"request": "configure"}, and a "request" given by
  // the caller is overwritten.
  if (!janus_.empty()) {
    envelope["janus"] = janus_;
  } else if (!qrtc_.empty()) {
    envelope["qrtc"] = qrtc_;
  } else {
    envelope["janus"] = "message";
    outBody["request"] = message_;
  }

  if (!outBody.empty()) envelope["body"] = std::move(outBody);

  if (info.isObject()) {
    // Copied last, so a key of info replaces one set above, even "transaction" or "session_id".
    for (const auto& key : info.getMemberNames()) envelope[key] = info[key];
  }
  return envelope;
}

int64_t RtcJanusTransaction::invokeError(const Json::Value& reply) {
  if (reply.isNull()) return 0;
  ErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock, so of two concurrent calls one gets the handler. It runs after the
    // lock is released and may therefore call setError itself without deadlock.
    handler = std::move(error_);
    error_ = nullptr;
  }
  if (!handler) return 0;
  std::optional<int64_t> code;
  std::optional<std::string> text;
  // A reply without "data" still reaches the handler, with code and text both absent.
  if (const Json::Value* data = platform::jsonObject(reply, "data")) {
    code = platform::jsonInt64(*data, "error_code");
    text = platform::jsonString(*data, "error");
  }
  return handler(code, text);
}
