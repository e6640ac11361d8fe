#include "platform/linux/write_all.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/break_signal.h"

void WriteAllOrGiveUp(int fd, const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t written = write(fd, data + done, n - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EAGAIN) {
      struct pollfd out = {fd, POLLOUT, 0};
      poll(&out, 1, 1000);
    } else {
      return;
    }
  }
}

bool WriteAllServingBreak(int fd, const void* data, size_t n, WriteCall put) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t written = put(fd, bytes + done, n - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int revents = PollServingBreak(fd, POLLOUT, -1);
      if (revents < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
      continue;
    }
    return false;
  }
  return true;
}
