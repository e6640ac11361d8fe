// A connected byte stream (a TCP connection) under the network serial lines.
// TcpSocket is the Linux back end; FakeNetSocket scripts the far end for
// tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial_line.h"

class NetSocket {
 public:
  virtual ~NetSocket() = default;

  // Sends all |n| bytes, waiting for room as needed; false once the
  // connection has failed.
  virtual bool Send(const uint8_t* data, size_t n) = 0;
  // Takes up to |max| received bytes without blocking: their count, 0 when
  // none are waiting, -1 when the connection has ended.
  virtual ptrdiff_t Receive(uint8_t* out, size_t max) = 0;
  // Waits up to |timeout_us| microseconds (negative: without limit) until
  // Receive has something to say (bytes, or the end). Never busy-waits.
  virtual LineWaitResult WaitReadable(int64_t timeout_us) = 0;
};
