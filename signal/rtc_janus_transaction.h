#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// One signalling request: a random transaction id, the kind of the request and optional
// success and error handlers. It builds the envelope that goes over the socket.
class RtcJanusTransaction {
 public:
  // Called with the reply object.
  using SuccessHandler = std::function<void(const Json::Value& reply)>;
  // Called with the server's error code and text, each absent when the reply lacks it.
  using ErrorHandler =
      std::function<int64_t(std::optional<int64_t> code, std::optional<std::string> text)>;

  static constexpr int kTidLength = 12;

  // A plain kind ("setup", "keepalive", "destroy").
  static std::shared_ptr<RtcJanusTransaction> initWithJanus(const std::string& janus);
  // A video-room plug-in request ("configure", "subscribe", ...).
  static std::shared_ptr<RtcJanusTransaction> initWithMessage(const std::string& message);
  // A kind carried under the key "qrtc" ("qrtc_join").
  static std::shared_ptr<RtcJanusTransaction> initWithQrtc(const std::string& qrtc);

  const std::string& tid() const { return tid_; }
  const std::string& janus() const { return janus_; }
  const std::string& message() const { return message_; }
  const std::string& qrtc() const { return qrtc_; }

  // The handlers may be read and replaced from any thread.
  SuccessHandler success() const;
  void setSuccess(SuccessHandler handler);
  ErrorHandler error() const;
  void setError(ErrorHandler handler);

  // The envelope of this request: "transaction", "session_id" (except for "setup" and
  // "qrtc_join"), the kind, "body" when not empty and the keys of `info` on top. Absent when
  // the request has no kind or needs a session and `sessionId` is absent. A `body` or `info`
  // that is not an object counts as empty.
  std::optional<Json::Value> getSignalMessageDictWithSessionId(std::optional<int64_t> sessionId,
                                                               const Json::Value& body,
                                                               const Json::Value& info) const;

  // Calls the error handler with the "error_code" and "error" of the reply's "data" and drops
  // it, so that it runs at most once; returns its result. 0 without a handler or for a null
  // reply.
  int64_t invokeError(const Json::Value& reply);

  RtcJanusTransaction(std::string janus, std::string message, std::string qrtc);

 private:
  const std::string tid_;
  const std::string janus_;
  const std::string message_;
  const std::string qrtc_;

  mutable std::mutex mu_;
  SuccessHandler success_;
  ErrorHandler error_;
};
