#include "testing/fake_serial_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

void FakeSerialLine::Arrive(const std::vector<uint8_t>& bytes, int64_t delay_us,
                            int64_t spacing_us) {
  // Input keeps its order: a byte never arrives before one queued earlier.
  int64_t at = clock_->NowMicros() + delay_us;
  if (!input_.empty()) at = std::max(at, input_.back().at_us);
  for (uint8_t b : bytes) {
    input_.push_back({b, at});
    at += spacing_us;
  }
}

bool FakeSerialLine::SetBaud(uint32_t baud) {
  bauds.push_back(baud);
  return true;
}

void FakeSerialLine::Write(const uint8_t* data, size_t n) {
  if (gone) return;
  written.insert(written.end(), data, data + n);
  if (responder) responder(data, n);
}

bool FakeSerialLine::ByteWaiting() {
  return !gone && !input_.empty() && input_.front().at_us <= clock_->NowMicros();
}

bool FakeSerialLine::ReadWaitingByte(uint8_t* byte) {
  if (!ByteWaiting()) return false;
  *byte = input_.front().byte;
  input_.pop_front();
  return true;
}

LineWaitResult FakeSerialLine::WaitReadable(int64_t timeout_us) {
  // A wait without limit that nothing queued could end: the test may step
  // in (bring the line back, then queue input); if it does not, stop rather
  // than spin.
  if (timeout_us < 0) {
    if (gone && starved) starved();
    if (!gone && input_.empty() && starved) starved();
    if (gone || input_.empty()) {
      std::fprintf(stderr, gone ? "FakeSerialLine: wait without limit on a gone line\n"
                                : "FakeSerialLine: wait without limit and no input\n");
      std::abort();
    }
  }
  if (gone) {
    clock_->Advance(timeout_us);
    return LineWaitResult::kGone;
  }
  if (ByteWaiting()) return LineWaitResult::kReadable;
  int64_t now = clock_->NowMicros();
  if (!input_.empty() &&
      (timeout_us < 0 || input_.front().at_us <= now + timeout_us)) {
    clock_->Set(std::max(now, input_.front().at_us));
    return LineWaitResult::kReadable;
  }
  clock_->Advance(timeout_us);
  return LineWaitResult::kTimedOut;
}
