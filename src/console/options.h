// The command line: the help request, the short options -v, -1, -2 and -h,
// and the long options that say where things are on this host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DriveOption {
  char letter;           // upper case
  std::string host_dir;  // the host directory the drive stands for
  bool read_only = false;  // --drive-ro: the workstation may not change it
};

struct ProgramOptions {
  int16_t portIndex = 1;  // 0 = COM1, 1 = COM2
  uint16_t verbose = 0;
  std::string com1_device = "/dev/ttyS0";
  std::string com2_device = "/dev/ttyS1";
  std::vector<DriveOption> drives;  // in the order given
  std::vector<std::string> hidden;  // --hide: host name patterns never shown
  std::string log_file;             // empty: no log file
  bool wait_for_device = false;     // a device missing at start is waited for
};

enum class OptionsAction {
  kRun,
  kHelp,     // print HelpText(), exit 0
  kVersion,  // print VersionText(), exit 0
  kError,    // print the error line on stderr, exit 2
};

// Reads argv[1] to argv[argc - 1]. On kError |error| holds one line without
// the program's name, such as "unknown option '--x' (try --help)".
OptionsAction ParseOptions(int argc, const char* const* argv, ProgramOptions* options,
                           std::string* error);

// The help text, exactly, followed by the long options.
const char* HelpText();
const char* VersionText();
