// The link parameter exchange at 300 baud.
#pragma once

#include <cstdint>

// The next byte from the workstation, without time limit; the idle display
// runs (or, verbose, nothing is drawn) while it waits. The byte is taken by
// the method given.
uint8_t WaitForByteWithMethod(int16_t accessMode);
// The same, by the method in force.
uint8_t WaitForByte();

// 0 when method, speed, timeout and retries were accepted, -1 otherwise.
int16_t GetCommParams();
