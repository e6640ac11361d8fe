// The program-wide link settings, one plain global for the whole run.
#pragma once

#include <cstdint>

struct LinkSettingsData {
  int16_t portIndex = 1;        // 0 = COM1, 1 = COM2
  int16_t accessMode = -1;      // 0 = BIOS serial services, 1 = UART registers
  int32_t speedIndex = 0;       // index into the speed table
  int32_t timeoutSeconds = 3;   // fixed part of every receive time limit
  int32_t retries = 0;          // a block is tried retries + 1 times
  int32_t waitForever = 0;      // non-zero: the timed receive never gives up
  uint16_t verbose = 0;         // 1: every log line is written
  uint16_t fileBufferSize = 32000;  // stream buffer of every transferred file
};

extern LinkSettingsData LinkSettings;

// Writes a log line (printf format) to standard output when verbose is on,
// and to the log file when one is kept. A control byte in the text (one that
// came with a name from the line) is shown as '?', there and in the file
// alike; only the line ends at its end are kept, so a log line stays one
// line.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line of our own for the operator, never on the screen: to the log file
// and to stderr (Platform.notes_on_stderr), as "glimbrel: TEXT", one whole
// line (|format| has no line end).
void OperatorNote(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces every control byte of |text| but the line ends at its end by '?'.
void MakeLogTextSafe(char* text);
