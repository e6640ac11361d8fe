// A serial line whose far end is scripted: received bytes are queued with
// arrival times on a FakeClock, written bytes are recorded, and an optional
// responder plays the workstation by reacting to every write. Waiting moves
// the fake clock instead of time passing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/serial_line.h"
#include "testing/fake_clock.h"

class FakeSerialLine : public SerialLine {
 public:
  explicit FakeSerialLine(FakeClock* clock) : clock_(clock) {}

  // Queues |bytes| to arrive |delay_us| from now, each further byte
  // |spacing_us| after the one before.
  void Arrive(const std::vector<uint8_t>& bytes, int64_t delay_us = 0,
              int64_t spacing_us = 0);
  void ArriveByte(uint8_t byte, int64_t delay_us = 0) { Arrive({byte}, delay_us); }
  // Bytes queued and not yet read (arrived or not).
  size_t PendingInput() const { return input_.size(); }

  // Called after every Write with the bytes written; may queue input.
  std::function<void(const uint8_t* data, size_t n)> responder;
  // Called when a wait without limit finds no input queued at all, or finds
  // the line gone; may queue input or bring the line back (or end the test).
  // If the wait still could never end, the test aborts rather than hang.
  std::function<void()> starved;

  // Everything written, in order, and the speeds set, in order.
  std::vector<uint8_t> written;
  std::vector<uint32_t> bauds;
  int drains = 0;
  // While true the device behaves as gone.
  bool gone = false;
  // Non-null: the device is gone for good, for this reason.
  const char* gone_for_good = nullptr;

  // SerialLine.
  bool SetBaud(uint32_t baud) override;
  void Write(const uint8_t* data, size_t n) override;
  void DrainOutput() override { ++drains; }
  bool ByteWaiting() override;
  bool ReadWaitingByte(uint8_t* byte) override;
  LineWaitResult WaitReadable(int64_t timeout_us) override;
  const char* GoneForGood() override { return gone_for_good; }

 private:
  struct Incoming {
    uint8_t byte;
    int64_t at_us;
  };
  FakeClock* clock_;
  std::deque<Incoming> input_;
};
