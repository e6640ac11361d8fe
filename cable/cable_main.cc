// glimbrel-cable: a virtual null-modem cable between two pty ends.
#include <cstdio>
#include <string>

#include "cable/cable.h"

int main(int argc, char** argv) {
  cable::CableOptions options;
  std::string error;
  switch (cable::ParseCableOptions(argc, argv, &options, &error)) {
    case cable::ParseResult::kHelp:
      std::fputs(cable::CableHelpText(), stdout);
      return 0;
    case cable::ParseResult::kVersion:
      std::fputs(cable::CableVersionText(), stdout);
      return 0;
    case cable::ParseResult::kUsageError:
      // The parser leaves the newline off its message, so it is added here.
      std::fprintf(stderr, "%s\n", error.c_str());
      // Status 2 tells a bad command line apart from the 1 that RunCable returns when the cable
      // itself fails.
      return 2;
    case cable::ParseResult::kRun:
      break;
  }
  return cable::RunCable(options);
}
