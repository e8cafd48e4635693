#pragma once

#include <cstdint>

namespace quelo::rtc {

// Wake-up primitive of the task queues: a connected pair of non-blocking local stream sockets.
// notify() makes the read end readable; the queue's read event drains it.
class EfdSocketpair {
 public:
  EfdSocketpair();
  ~EfdSocketpair();
  EfdSocketpair(const EfdSocketpair&) = delete;
  EfdSocketpair& operator=(const EfdSocketpair&) = delete;

  // 0 when one byte was written or the pair is full (its read end is readable anyway), -9
  // without a write end, -5 when the write failed.
  int32_t notify();
  void release();

  int writeFd() const { return write_; }
  int readFd() const { return read_; }

 private:
  int write_ = -1;
  int read_ = -1;
};

}  // namespace quelo::rtc
