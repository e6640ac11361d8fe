// glimbrel-ws's own options: the serial line, the link settings told to
// Glimbrel at set-up, and how the tool reports; the help and version texts.
#pragma once

#include <string>
#include <vector>

#include "workstation/peer.h"

// Which of the link settings were asked for on the command line: a Glimbrel
// already serving keeps those it was set up with.
struct GivenSettings {
  bool method = false;
  bool speed = false;
  bool timeout = false;
  bool retries = false;
};

struct WsOptions {
  std::string line;          // --line=DEV
  PeerSettings settings;     // --method, --speed, --timeout, --retries
  GivenSettings given;
  bool quiet = false;        // --quiet: no progress bar, no notes
  bool verbose = false;      // --verbose: trace the set-up
  bool help = false;         // --help
  bool version = false;      // --version
  int wait_seconds = 30;     // --wait: how long to look for Glimbrel
  std::vector<std::string> command_words;  // everything after the options
};

// Reads the command line. False with |error| (one line, no newline) on bad
// usage; |options->help| set means: print the help and stop.
bool ParseWsOptions(int argc, const char* const* argv, WsOptions* options,
                    std::string* error);
const char* WsHelpText();
const char* WsVersionText();

