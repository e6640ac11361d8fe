// The idle display: rows of "IBM" with a wanderer leaving coloured letters.
// It lives beside the waits for the workstation, which animate it; the main
// loop above only draws its background.
#pragma once

#include <cstdint>

struct IdleStateData {
  int16_t column = 1;
  int16_t row = 1;
  uint16_t spinnerPhase = 0;
  uint16_t stepSelector = 0;
};

extern IdleStateData IdleState;

constexpr int64_t kIdleStepMicros = 45000;

// Whether the waits show the idle display: not in verbose mode, and only on
// a terminal (a pipe or a log file gets no drawing).
bool IdleDisplayShown();
void DrawBackground();
// One step of the animation. It ends with the step's wait of 45 ms, which is
// a wait on the serial line: it ends early when a byte arrives.
void AnimateIdle();
// Pseudo-random integers 0 to 32767 from a fixed unseeded generator.
int IdleRandom();
// The generator's state (the classic rand() recurrence, starting at 1).
extern uint32_t IdleRandomState;

// The change of position that a step selector (0 to 79) gives.
struct IdleStep {
  int column;
  int row;
};
IdleStep StepForSelector(uint16_t selector);
