#include "native/efd_socketpair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/core_log.h"
#include "native/task_queue_codes.h"

namespace quelo::rtc {
namespace {

void makeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

EfdSocketpair::EfdSocketpair() {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || fds[0] < 0 || fds[1] < 0) {
    CoreLog(kCoreLogInfo, " Failed to create an event fd: %s", strerror(errno));
    return;
  }
  write_ = fds[0];
  read_ = fds[1];
  makeNonBlocking(write_);
  makeNonBlocking(read_);
}

EfdSocketpair::~EfdSocketpair() { release(); }

int32_t EfdSocketpair::notify() {
  if (write_ < 0) return kQueueNoWakeup;
  const char one = 1;
  // MSG_NOSIGNAL: a peer end closed under us must not kill the process with SIGPIPE.
  const ssize_t written = send(write_, &one, 1, MSG_NOSIGNAL);
  if (written == 1) return kQueueOk;
  const int error = errno;
  // A full pair holds unread bytes, so its read end is readable already: the consumer wakes.
  if (error == EAGAIN || error == EWOULDBLOCK) return kQueueOk;
  CoreLog(kCoreLogInfo, " Failed to write an increment into the event fd, socket error = %s (%d)",
          strerror(error), error);
  return kQueueWakeupFailed;
}

void EfdSocketpair::release() {
  for (int* fd : {&write_, &read_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace quelo::rtc
