// The monotonic clock behind the tick count. The Linux back end reads
// CLOCK_MONOTONIC; FakeClock is advanced by the fakes that "wait".
#pragma once

#include <cstdint>

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t NowMicros() = 0;
  // Lets |us| microseconds pass without busy waiting. The base sleeps in
  // poll(2) and services a pending break meanwhile; FakeClock just advances.
  virtual void SleepMicros(int64_t us);
};

// CLOCK_MONOTONIC.
MonotonicClock& SystemClock();
