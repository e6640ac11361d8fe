// The virtual null-modem cable: two pty ends, A and B, relayed both ways at
// the line speeds the programs at the ends set with termios.
#pragma once

#include <cstdint>
#include <string>

#include "cable/line_model.h"

namespace cable {

struct CableOptions {
  std::string link[2];     // symlinks for ends A and B; empty: none
  std::string control;     // control FIFO; empty: none
  LineFaults faults;
  uint64_t seed = 1;
  int64_t hangup_for_ms = 0;  // 0: a hung-up end waits for SIGUSR2
  bool stats = false;
};

enum class ParseResult { kRun, kHelp, kVersion, kUsageError };

// Reads the command line. On kUsageError |error| holds one line (no
// newline) saying what is wrong.
ParseResult ParseCableOptions(int argc, char** argv, CableOptions* options,
                              std::string* error);

// The text of --help.
const char* CableHelpText();
const char* CableVersionText();

// Speed in baud of a termios speed constant (B9600 -> 9600); 0 for B0 or an
// unknown constant.
uint32_t BaudOfSpeed(unsigned speed);

// Runs the cable until SIGINT, SIGTERM or SIGHUP. Returns the exit status:
// 0 after a clean stop, 1 after a failure (one line on stderr says why).
int RunCable(const CableOptions& options);

}  // namespace cable
