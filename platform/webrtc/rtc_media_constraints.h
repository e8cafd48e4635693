#pragma once

#include <map>
#include <optional>
#include <string>

// Legacy constraint names understood by the engine.
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveAudio = "OfferToReceiveAudio";
inline constexpr const char* kRTCMediaConstraintsOfferToReceiveVideo = "OfferToReceiveVideo";
inline constexpr const char* kRTCMediaConstraintsDtlsSrtpKeyAgreement = "DtlsSrtpKeyAgreement";
inline constexpr const char* kRTCMediaConstraintsData = "data";
inline constexpr const char* kRTCMediaConstraintsValueTrue = "true";
inline constexpr const char* kRTCMediaConstraintsValueFalse = "false";

// Mandatory and optional legacy constraints, name to value text.
class RTCMediaConstraints {
 public:
  using Map = std::map<std::string, std::string>;

  RTCMediaConstraints() = default;
  RTCMediaConstraints(Map mandatory, Map optional)
      : mandatory_(std::move(mandatory)), optional_(std::move(optional)) {}

  const Map& mandatory() const { return mandatory_; }
  const Map& optional() const { return optional_; }

  // The value of a constraint, mandatory first, then optional.
  std::optional<std::string> valueFor(const std::string& name) const {
    if (auto it = mandatory_.find(name); it != mandatory_.end()) return it->second;
    if (auto it = optional_.find(name); it != optional_.end()) return it->second;
    return std::nullopt;
  }
  // True when the constraint is present with the value "true".
  bool isTrue(const std::string& name) const { return valueFor(name) == std::string("true"); }
  bool isFalse(const std::string& name) const { return valueFor(name) == std::string("false"); }

 private:
  Map mandatory_;
  Map optional_;
};
