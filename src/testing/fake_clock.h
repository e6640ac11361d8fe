// A clock that moves only when told to (by a test or by a fake that waits).
#pragma once

#include <cstdint>

#include "platform/clock.h"

class FakeClock : public MonotonicClock {
 public:
  int64_t NowMicros() override { return now_us_; }
  void SleepMicros(int64_t us) override {
    if (us > 0) now_us_ += us;
  }
  void Advance(int64_t us) { now_us_ += us; }
  void Set(int64_t us) { now_us_ = us; }

 private:
  int64_t now_us_ = 1000000;
};
