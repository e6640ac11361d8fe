#include <time.h>

#include "platform/break_signal.h"
#include "platform/clock.h"

namespace {

int64_t MonotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

class LinuxMonotonicClock : public MonotonicClock {
 public:
  int64_t NowMicros() override { return MonotonicMicros(); }
};

}  // namespace

void MonotonicClock::SleepMicros(int64_t us) {
  if (us <= 0) return;
  // Sleeps by the real clock whatever the subclass counts, so that a user
  // break during the sleep is still served at once.
  const int64_t deadline = MonotonicMicros() + us;
  for (;;) {
    const int64_t left = deadline - MonotonicMicros();
    if (left <= 0) return;
    if (PollServingBreak(-1, 0, left) < 0) return;
  }
}

MonotonicClock& SystemClock() {
  static LinuxMonotonicClock clock;
  return clock;
}
