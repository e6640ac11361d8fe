#include "console/options.h"

#include <cctype>
#include <cstring>

namespace {

bool AsksForHelp(const char* arg) {
  return arg[0] == '?' || (arg[0] == '/' && arg[1] == '?');
}

// The value of option |name| at argv[*i]: "--name=VALUE", or "--name VALUE"
// (then the value's argument is marked |taken| and skipped). Null when
// argv[*i] is another option; "" when the value is missing.
const char* ValueOf(int argc, const char* const* argv, int* i, const char* name,
                    std::vector<bool>* taken) {
  const char* arg = argv[*i];
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return nullptr;
  if (arg[n] == '=') return arg + n + 1;
  if (arg[n] != '\0') return nullptr;
  // A value cannot begin with '-': that is the next option, and the value
  // is missing.
  if (*i + 1 >= argc || argv[*i + 1][0] == '-') return "";
  ++*i;
  (*taken)[*i] = true;
  return argv[*i];
}

// Our long options written with one dash ("-drive=C:/srv"). The old rule
// would pass them over as unknown letters, and serve the directory Glimbrel
// was started in instead: they are refused, with the option meant.
bool IsOneDashLongOption(const char* arg) {
  static const char* const kValued[] = {"-drive", "-drive-ro", "-com1",
                                        "-com2",  "-log",      "-hide"};
  static const char* const kPlain[] = {"-wait-for-device"};
  if (arg[0] != '-' || arg[1] == '-') return false;
  for (const char* name : kValued) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) == 0 && (arg[n] == '=' || arg[n] == '\0')) return true;
  }
  for (const char* name : kPlain)
    if (std::strcmp(arg, name) == 0) return true;
  return false;
}

// "--comN=DEV" names the device of a port; an empty DEV is an error.
bool TakeDevice(const char* arg, const char* value, std::string* device, std::string* error) {
  if (*value == '\0') {
    *error = std::string("option '") + arg + "' needs a device";
    return false;
  }
  *device = value;
  return true;
}

bool ParseDrive(const char* value, DriveOption* drive) {
  if (!std::isalpha(static_cast<unsigned char>(value[0])) || value[1] != ':' ||
      value[2] == '\0')
    return false;
  drive->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
  drive->host_dir = value + 2;
  return true;
}

}  // namespace

OptionsAction ParseOptions(int argc, const char* const* argv, ProgramOptions* options,
                           std::string* error) {
  // The first argument alone decides on help, before anything else.
  if (argc > 1 && AsksForHelp(argv[1])) return OptionsAction::kHelp;

  // Our own "--" options, front to back; the first one wrong is reported.
  bool help = false;
  bool version = false;
  bool com1_given = false;
  bool com2_given = false;
  std::vector<bool> taken(static_cast<size_t>(argc), false);  // values of "--name VALUE"
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (IsOneDashLongOption(arg)) {
      *error = std::string("option '") + arg + "' has one dash: did you mean -" + arg + "?";
      return OptionsAction::kError;
    }
    if (std::strncmp(arg, "--", 2) != 0) continue;
    const char* value = nullptr;
    if (std::strcmp(arg, "--help") == 0) {
      help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      version = true;
    } else if ((value = ValueOf(argc, argv, &i, "--com1", &taken)) != nullptr) {
      if (!TakeDevice(arg, value, &options->com1_device, error)) return OptionsAction::kError;
      com1_given = true;
    } else if ((value = ValueOf(argc, argv, &i, "--com2", &taken)) != nullptr) {
      if (!TakeDevice(arg, value, &options->com2_device, error)) return OptionsAction::kError;
      com2_given = true;
    } else if (std::strcmp(arg, "--wait-for-device") == 0) {
      options->wait_for_device = true;
    } else if ((value = ValueOf(argc, argv, &i, "--log", &taken)) != nullptr) {
      if (*value == '\0') {
        *error = std::string("option '") + arg + "' needs a file";
        return OptionsAction::kError;
      }
      options->log_file = value;
    } else if ((value = ValueOf(argc, argv, &i, "--drive", &taken)) != nullptr) {
      DriveOption drive;
      if (!ParseDrive(value, &drive)) {
        *error = std::string("option '") + arg + "' must be --drive=L:DIR";
        return OptionsAction::kError;
      }
      options->drives.push_back(drive);
    } else if ((value = ValueOf(argc, argv, &i, "--drive-ro", &taken)) != nullptr) {
      DriveOption drive;
      if (!ParseDrive(value, &drive)) {
        *error = std::string("option '") + arg + "' must be --drive-ro=L:DIR";
        return OptionsAction::kError;
      }
      drive.read_only = true;
      options->drives.push_back(drive);
    } else if ((value = ValueOf(argc, argv, &i, "--hide", &taken)) != nullptr) {
      if (*value == '\0') {
        *error = std::string("option '") + arg + "' needs a pattern";
        return OptionsAction::kError;
      }
      options->hidden.push_back(value);
    } else {
      *error = std::string("unknown option '") + arg + "' (try --help)";
      return OptionsAction::kError;
    }
  }
  if (help) return OptionsAction::kHelp;
  if (version) return OptionsAction::kVersion;

  // The short options, last to first, so the first one written wins; only
  // the character after '-' counts, and anything else is passed over.
  bool port_chosen = false;
  for (int i = argc - 1; i >= 1; --i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || taken[static_cast<size_t>(i)]) continue;
    switch (arg[1]) {
      case 'v':
      case 'V':
        options->verbose = 1;
        break;
      case '1':
        options->portIndex = 0;
        port_chosen = true;
        break;
      case '2':
        options->portIndex = 1;
        port_chosen = true;
        break;
      case 'h':
        return OptionsAction::kHelp;
      default:
        break;
    }
  }
  // A device given for one port alone means that port.
  if (!port_chosen && com1_given && !com2_given) options->portIndex = 0;
  return OptionsAction::kRun;
}

const char* HelpText() {
  return "\nGlimbrel V" GLIMBREL_VERSION ".\n\n"
         "Connects an Amiga and an IBM PC or compatible via a 3 wire null\n"
         "modem serial cable\n"
         "Another program should also run on the Amiga\n\n"
         "Options:\n"
         "        -v or -V   This will make the program verbose\n\n"
         "        -1 or -2   Use serial port 1 or 2. Default is port 2\n\n"
         "Host options:\n"
         "        --com1=DEV      Device of serial port 1 (default /dev/ttyS0)\n"
         "        --com2=DEV      Device of serial port 2 (default /dev/ttyS1)\n"
         "                        DEV is a device path, tcp:HOST:PORT (a raw TCP\n"
         "                        port, as an emulator's) or rfc2217:HOST:PORT (a\n"
         "                        serial server such as ser2net in telnet mode)\n"
         "        --drive=L:DIR   Serve the directory DIR as drive L: (may be repeated;\n"
         "                        without it C: is the directory Glimbrel starts in)\n"
         "        --drive-ro=L:DIR\n"
         "                        As --drive, but read-only: the Amiga may list, cd\n"
         "                        and fetch there, never store, make, remove or delete\n"
         "        --hide=PATTERN  Hide host names matching PATTERN (repeatable)\n"
         "        --log=FILE      Append every log line, with the local time, to FILE\n"
         "                        (verbose or not; opened anew for each line)\n"
         "        --wait-for-device\n"
         "                        Wait for a device that is not there yet (the first\n"
         "                        one to appear at its path is taken)\n"
         "        -h, --help      Show this text\n"
         "        --version       Show the version\n"
         "\n"
         "Usage: glimbrel [-v] [-1|-2] [--com1=DEV] [--com2=DEV] [--drive=L:DIR]...\n"
         "                [--drive-ro=L:DIR]... [--hide=PATTERN]... [--log=FILE]\n"
         "                [--wait-for-device]\n"
         "A device given with --com1 or --com2 alone selects that port. A value may\n"
         "also follow its option as the next argument (--com1 /dev/ttyUSB0).\n"
         "\n"
         "Exit status: 0 after help, the workstation's quit or a user break (Ctrl-C,\n"
         "SIGTERM, SIGHUP); 1 when the device cannot be had; 2 for a bad option, a\n"
         "drive that cannot be served or a log file that cannot be written.\n";
}

const char* VersionText() { return "Glimbrel V" GLIMBREL_VERSION "\n"; }
