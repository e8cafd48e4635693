#pragma once

#include <memory>
#include <optional>
#include <string>

// The kind of a session description.
enum class RTCSdpType { Offer = 0, PrAnswer = 1, Answer = 2, Rollback = 3 };

// An immutable session description: its type and its SDP text.
class RTCSessionDescription {
 public:
  RTCSessionDescription(RTCSdpType type, std::string sdp);

  RTCSdpType type() const { return type_; }
  const std::string& sdp() const { return sdp_; }

  // "offer", "pranswer", "answer", "rollback". Inline, so that users of the header alone (the
  // signalling layer) need not link the media engine.
  static std::string stringForType(RTCSdpType type) {
    switch (type) {
      case RTCSdpType::Offer:
        return "offer";
      case RTCSdpType::PrAnswer:
        return "pranswer";
      case RTCSdpType::Answer:
        return "answer";
      case RTCSdpType::Rollback:
        return "rollback";
    }
    return "";
  }
  // The type named by one of those strings; absent for any other text.
  static std::optional<RTCSdpType> typeForString(const std::string& name);

 private:
  RTCSdpType type_;
  std::string sdp_;
};

// An error reported by an engine operation.
struct RTCError {
  std::string message;
};
