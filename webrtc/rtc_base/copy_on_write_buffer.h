#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace webrtc {

// A byte range over a shared buffer: slices share the bytes, and the first write through a
// shared buffer takes a private copy of the range.
class CopyOnWriteBuffer {
 public:
  CopyOnWriteBuffer() = default;
  CopyOnWriteBuffer(const uint8_t* data, size_t size)
      : CopyOnWriteBuffer(std::vector<uint8_t>(data, data + size)) {}
  explicit CopyOnWriteBuffer(std::vector<uint8_t> bytes)
      : bytes_(std::make_shared<std::vector<uint8_t>>(std::move(bytes))), size_(bytes_->size()) {}

  const uint8_t* cdata() const { return bytes_ ? bytes_->data() + offset_ : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return cdata()[i]; }

  // Shares the bytes; `offset + length` must lie within this range.
  CopyOnWriteBuffer Slice(size_t offset, size_t length) const {
    CopyOnWriteBuffer slice(*this);
    slice.offset_ += offset;
    slice.size_ = length;
    return slice;
  }

  uint8_t* MutableData() {
    if (!bytes_) return nullptr;
    if (bytes_.use_count() > 1 || offset_ != 0 || size_ != bytes_->size()) {
      bytes_ = std::make_shared<std::vector<uint8_t>>(cdata(), cdata() + size_);
      offset_ = 0;
    }
    return bytes_->data();
  }

  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(cdata(), cdata() + size_); }

 private:
  std::shared_ptr<std::vector<uint8_t>> bytes_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace webrtc
