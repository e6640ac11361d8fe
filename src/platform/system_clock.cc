#include <errno.h>
#include <poll.h>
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
    timespec wait{static_cast<time_t>(left / 1000000),
                  static_cast<long>((left % 1000000) * 1000)};
    pollfd pending{BreakSignalFd(), POLLIN, 0};
    const int ready = ppoll(&pending, pending.fd >= 0 ? 1 : 0, &wait, nullptr);
    if (ready > 0) ServicePendingBreak();
    if (ready < 0 && errno != EINTR) return;
  }
}

MonotonicClock& SystemClock() {
  static LinuxMonotonicClock clock;
  return clock;
}
