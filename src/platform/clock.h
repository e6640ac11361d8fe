// The monotonic clock behind the tick count. The Linux back end reads
// CLOCK_MONOTONIC; FakeClock is advanced by the fakes that "wait".
#pragma once

#include <cstdint>

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t NowMicros() = 0;
};

// CLOCK_MONOTONIC.
MonotonicClock& SystemClock();
