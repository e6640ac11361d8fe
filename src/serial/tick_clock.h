// The tick clock: TickCount at 18.2 ticks a second, derived from the
// monotonic clock, and the receive with a time limit.
#pragma once

#include <cstdint>

#include "serial/status.h"

constexpr double kTicksPerSecond = 18.2;

// Start and stop the tick source.
void HookTimer();
void UnhookTimer();

// The ticks since the last reset; atomic with respect to the reset.
int32_t ReadTickCount();
void ResetTickCount();
// Microseconds from now until TickCount reaches |tick| (0 when it has).
int64_t MicrosUntilTick(int32_t tick);

// How long a receive still missing |missing| bytes may sleep before it looks
// at the line again, at |chars_per_second|: their line time less a batch the
// driver may have handed over late and a sleep's own lateness, so that it
// wakes before the last of them can have come; 0 (wait on the line instead)
// when that leaves too little to be worth a sleep. Never past |until_limit_us|.
int64_t RestBeforeReading(uint32_t missing, uint32_t chars_per_second, int64_t until_limit_us);

// Receives exactly |n| bytes into |buffer|: 0 when they all came, 13 when the
// time limit for the whole packet passed (unless waitForever is set).
StatusCode ReceivePacket(uint8_t* buffer, uint16_t n);
