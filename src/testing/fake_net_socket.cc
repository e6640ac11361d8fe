#include "testing/fake_net_socket.h"

#include <cstdlib>

bool FakeNetSocket::Send(const uint8_t* data, size_t n) {
  if (closed) return false;
  sent.insert(sent.end(), data, data + n);
  if (responder) responder(data, n);
  return true;
}

ptrdiff_t FakeNetSocket::Receive(uint8_t* out, size_t max) {
  size_t n = 0;
  while (n < max && !input.empty()) {
    out[n++] = input.front();
    input.pop_front();
  }
  if (n == 0 && closed) return -1;
  return static_cast<ptrdiff_t>(n);
}

LineWaitResult FakeNetSocket::WaitReadable(int64_t timeout_us) {
  if (!input.empty() || closed) return LineWaitResult::kReadable;
  // Nothing could ever arrive: a wait without limit would hang the test.
  if (timeout_us < 0) std::abort();
  clock_->Advance(timeout_us);
  return LineWaitResult::kTimedOut;
}
