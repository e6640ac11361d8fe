// The tick clock: TickCount at 18.2 ticks a second, derived from the
// monotonic clock, and the receive with a time limit.
#pragma once

#include <cstdint>

#include "link/status.h"

constexpr double kTicksPerSecond = 18.2;

// Start and stop the tick source.
void HookTimer();
void UnhookTimer();

// The ticks since the last reset; atomic with respect to the reset.
int32_t ReadTickCount();
void ResetTickCount();
// Microseconds from now until TickCount reaches |tick| (0 when it has).
int64_t MicrosUntilTick(int32_t tick);

// Receives exactly |n| bytes into |buffer|: 0 when they all came, 13 when the
// time limit for the whole packet passed (unless waitForever is set).
StatusCode ReceivePacket(uint8_t* buffer, uint16_t n);
