// A connection whose far end is scripted: bytes queued by the test (or by a
// responder reacting to each send) are received, sent bytes are recorded,
// and a wait that finds nothing moves the fake clock by its whole time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/net_socket.h"
#include "testing/fake_clock.h"

class FakeNetSocket : public NetSocket {
 public:
  explicit FakeNetSocket(FakeClock* clock) : clock_(clock) {}

  void Arrive(const std::vector<uint8_t>& bytes) {
    input.insert(input.end(), bytes.begin(), bytes.end());
  }

  // Called after every Send with the bytes sent; may queue input.
  std::function<void(const uint8_t* data, size_t n)> responder;
  // Received bytes not yet taken; once empty, |closed| ends the connection.
  std::deque<uint8_t> input;
  bool closed = false;
  // Everything sent, in order.
  std::vector<uint8_t> sent;

  // NetSocket.
  bool Send(const uint8_t* data, size_t n) override;
  ptrdiff_t Receive(uint8_t* out, size_t max) override;
  LineWaitResult WaitReadable(int64_t timeout_us) override;

 private:
  FakeClock* clock_;
};
