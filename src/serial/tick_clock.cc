#include "serial/tick_clock.h"

#include <atomic>
#include <climits>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial_line.h"
#include "serial/link_settings.h"
#include "serial/port.h"
#include "serial/speed_table.h"

namespace {

// 18.2 ticks a second, kept exact in integers: a tick is 10^7 / 182 us.
constexpr int64_t kTickNumerator = 182;
constexpr int64_t kTickDenominator = 10000000;
constexpr int64_t kUnset = INT64_MIN;

// A driver hands bytes over in batches, up to a millisecond after they came
// (a UART's receive FIFO, the virtual cable); a sleep comes back late by some
// tens of microseconds, more under load. A rest ends this much before the
// missing bytes can all be there, and the last of them are waited for on the
// line, batch by batch.
constexpr int64_t kRestMarginUs = 2000;
// Shorter rests save too few wake-ups to be worth the risk of coming late:
// one-byte answers and short headers are always waited for on the line.
constexpr int64_t kShortestRestUs = 2000;

// The count is derived from the monotonic clock: the clock time at which it
// was last 0. While unhooked it stands still at |frozen_ticks|. Each value is
// one atomic word, so a read never sees a reset half done.
std::atomic<int64_t> epoch_us{kUnset};
std::atomic<bool> running{true};
std::atomic<int32_t> frozen_ticks{0};

int64_t Now() { return Platform.clock != nullptr ? Platform.clock->NowMicros() : 0; }

int64_t TicksToMicros(int64_t ticks) {
  // The first microsecond at which the count has reached |ticks|.
  return (ticks * kTickDenominator + kTickNumerator - 1) / kTickNumerator;
}

int64_t Epoch() {
  int64_t epoch = epoch_us.load();
  if (epoch == kUnset) {
    // The count starts at 0 on its first use.
    epoch = Now();
    epoch_us.store(epoch);
  }
  return epoch;
}

}  // namespace

void HookTimer() {
  if (running.load()) return;
  // The count goes on from where it stood: hooking does not change it.
  epoch_us.store(Now() - TicksToMicros(frozen_ticks.load()));
  running.store(true);
}

void UnhookTimer() {
  if (!running.load()) return;
  frozen_ticks.store(ReadTickCount());
  running.store(false);
}

int32_t ReadTickCount() {
  if (!running.load()) return frozen_ticks.load();
  const int64_t elapsed = Now() - Epoch();
  if (elapsed <= 0) return 0;
  const int64_t ticks = elapsed * kTickNumerator / kTickDenominator;
  return ticks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ticks);
}

void ResetTickCount() {
  epoch_us.store(Now());
  frozen_ticks.store(0);
}

int64_t MicrosUntilTick(int32_t tick) {
  if (!running.load()) return tick <= frozen_ticks.load() ? 0 : -1;
  const int64_t left = Epoch() + TicksToMicros(tick) - Now();
  return left > 0 ? left : 0;
}

int64_t RestBeforeReading(uint32_t missing, uint32_t chars_per_second, int64_t until_limit_us) {
  if (chars_per_second == 0) return 0;
  const int64_t line_time = static_cast<int64_t>(missing) * 1000000 / chars_per_second;
  int64_t rest = line_time - kRestMarginUs;
  if (rest > until_limit_us) rest = until_limit_us;
  return rest >= kShortestRestUs ? rest : 0;
}

StatusCode ReceivePacket(uint8_t* buffer, uint16_t n) {
  // The low 16 bits of the speed index pick the rate; an index without an
  // entry sizes the limit by the slowest one.
  const uint16_t entry = static_cast<uint16_t>(LinkSettings.speedIndex);
  const double chars_per_second = entry < kSpeedCount ? CharsPerSecond[entry] : CharsPerSecond[0];
  double limit = static_cast<double>(n) * kTicksPerSecond / chars_per_second +
                 static_cast<double>(LinkSettings.timeoutSeconds) * kTicksPerSecond;
  // Kept inside int32 (and one below its top, for the wait up to L + 1).
  if (limit > INT32_MAX - 1) limit = INT32_MAX - 1;
  if (limit < INT32_MIN) limit = INT32_MIN;
  const int32_t L = static_cast<int32_t>(limit);

  ResetTickCount();
  // Once bytes are coming, the rest of a long packet comes at the line rate:
  // rather than wake at every batch the driver hands over, sleep through most
  // of its line time, then take what is there. Only once a byte came since the
  // last rest: a workstation that paused is waited for on the line.
  bool may_rest = false;
  for (uint16_t i = 0; i < n; ++i) {
    for (;;) {
      // A byte already waiting is always taken, however late.
      if (RxEmpty() == 0 && TryReadByteWithMethod(LinkSettings.accessMode, &buffer[i])) {
        may_rest = true;
        break;
      }
      if (ReadTickCount() > L) {
        if (LinkSettings.waitForever == 0) {
          Log("ReceivePacket(): Workstation Not Responding\n");
          return kStatusTimeout;
        }
        Log("ReceivePacket(): Waiting For Workstation\n");
        ResetTickCount();
      }
      const int64_t until_limit = MicrosUntilTick(L + 1);
      const int64_t rest =
          may_rest ? RestBeforeReading(n - i, static_cast<uint32_t>(chars_per_second), until_limit)
                   : 0;
      if (rest > 0 && Platform.clock != nullptr) {
        may_rest = false;
        Platform.clock->SleepMicros(rest);
        continue;
      }
      // Sleep until a byte comes or the count passes L.
      Platform.line->WaitReadable(until_limit);
    }
  }
  return kStatusOk;
}
