#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reads the values of one received data-channel text by the protocol's lenient rules: absent
// strings, numbers, truth values and lists read as empty, 0, false and no elements, and a value
// that is not an object where one is expected reads as an object without keys. What cannot be
// read without guessing (a number where a string, list or object stands, a negative or
// out-of-range number, an inexact id, a list past the size limit) marks the whole text refused:
// the caller then delivers nothing and logs the first reason once. Every read goes through the
// checked readers of platform/foundation, so nothing a peer sends can throw.
class DataChannelReader {
 public:
  // Lists longer than this are refused rather than copied element by element into records.
  static constexpr size_t kMaxListElements = 10000;

  std::string string(const Json::Value& object, std::string_view key);
  uint64_t unsignedNumber(const Json::Value& object, std::string_view key);
  int32_t int32Number(const Json::Value& object, std::string_view key);
  bool truth(const Json::Value& object, std::string_view key);
  bool has(const Json::Value& object, std::string_view key) const;
  // The member when it is an object; otherwise an empty value without keys.
  const Json::Value& object(const Json::Value& object, std::string_view key);
  // The member when it is a list within the limit; otherwise an empty list.
  const Json::Value& list(const Json::Value& object, std::string_view key);

  bool ok() const { return refusal_.empty(); }
  // The first reason a value could not be read; empty while the text is readable.
  const std::string& refusal() const { return refusal_; }
  void refuse(std::string reason);

 private:
  template <typename Int>
  Int number(const Json::Value& object, std::string_view key, const char* what);

  std::string refusal_;
};
