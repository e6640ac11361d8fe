#include "platform/tcp_socket.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/linux/write_all.h"

namespace {

// The kernel's own receive buffer, as a serial driver's: enough for a line
// at 115200 baud with room to spare, and what a flooding server can put
// ahead of Glimbrel before TCP pushes it back (the kernel doubles it for its
// bookkeeping). Set before connecting, so that the window is sized to it.
constexpr int kReceiveBufferBytes = 16384;

class TcpSocket : public NetSocket {
 public:
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket() override { close(fd_); }

  bool Send(const uint8_t* data, size_t n) override {
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    return WriteAllServingBreak(fd_, data, n, [](int fd, const void* bytes, size_t count) {
      return send(fd, bytes, count, MSG_NOSIGNAL);
    });
  }

  ptrdiff_t Receive(uint8_t* out, size_t max) override {
    for (;;) {
      const ssize_t got = recv(fd_, out, max, 0);
      if (got > 0) return got;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
      return -1;  // the peer closed, or the connection failed
    }
  }

  LineWaitResult WaitReadable(int64_t timeout_us) override {
    const int64_t deadline = timeout_us < 0 ? -1 : SystemClock().NowMicros() + timeout_us;
    for (;;) {
      const int64_t left =
          deadline < 0 ? -1 : std::max<int64_t>(0, deadline - SystemClock().NowMicros());
      const int revents = PollServingBreak(fd_, POLLIN, left);
      if (revents < 0) return LineWaitResult::kGone;
      // A closed or failed connection reads as its end: Receive says so.
      if ((revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) != 0)
        return LineWaitResult::kReadable;
      if (left == 0 || (deadline >= 0 && SystemClock().NowMicros() >= deadline))
        return LineWaitResult::kTimedOut;
    }
  }

 private:
  int fd_;
};

// One address: a connected descriptor, or -1 with |error| set.
int ConnectTo(const addrinfo* address, int64_t timeout_us, std::string* error) {
  const int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  int reason = 0;
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    reason = errno;
    if (reason == EINPROGRESS || reason == EINTR) {
      const int revents = PollServingBreak(fd, POLLOUT, timeout_us);
      socklen_t length = sizeof reason;
      if (revents == 0)
        reason = ETIMEDOUT;
      else if (revents < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &reason, &length) != 0)
        reason = errno != 0 ? errno : EIO;
    }
  }
  if (reason != 0) {
    *error = strerror(reason);
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A server that lost power sends nothing, and Glimbrel may only be
  // listening: probes find such a dead connection within half a minute.
  const int idle_s = 10, interval_s = 5, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  return fd;
}

}  // namespace

std::unique_ptr<NetSocket> ConnectTcp(const std::string& host, const std::string& port,
                                      int64_t timeout_us, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int looked_up = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (looked_up != 0) {
    *error = looked_up == EAI_NONAME ? "unknown host or port" : gai_strerror(looked_up);
    return nullptr;
  }
  std::unique_ptr<NetSocket> socket;
  for (const addrinfo* a = found; a != nullptr && socket == nullptr; a = a->ai_next) {
    const int fd = ConnectTo(a, timeout_us, error);
    if (fd >= 0) socket = std::make_unique<TcpSocket>(fd);
  }
  freeaddrinfo(found);
  return socket;
}
