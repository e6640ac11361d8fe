#include "workstation/ws_options.h"

#include <cctype>
#include <cstring>

#include "wire/protocol.h"

namespace {

// "--name=value" or "--name value": the value when |argv[*i]| has that
// name (the second form moves |*i| on to the value), else null; "" when the
// value is missing.
const char* ValueOf(int argc, const char* const* argv, int* i, const char* name) {
  const char* arg = argv[*i];
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return nullptr;
  if (arg[n] == '=') return arg + n + 1;
  if (arg[n] != '\0') return nullptr;
  if (*i + 1 >= argc) return "";
  return argv[++*i];
}

bool ParseNumber(const char* text, int low, int high, int* value) {
  if (*text == '\0' || std::strlen(text) > 6) return false;
  int v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

bool ParseWsOptions(int argc, const char* const* argv, WsOptions* options,
                    std::string* error) {
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    // The option as given, for its message.
    const auto option = [&](const char* name) {
      return std::string("option '") + name + "=" + value + "'";
    };
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') break;  // the first command word
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options->help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      options->version = true;
    } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
      options->quiet = true;
    } else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0) {
      options->verbose = true;
    } else if ((value = ValueOf(argc, argv, &i, "--line")) != nullptr) {
      if (*value == '\0') {
        *error = "option '--line' needs a device, as in --line=/dev/ttyUSB0";
        return false;
      }
      options->line = value;
    } else if ((value = ValueOf(argc, argv, &i, "--method")) != nullptr) {
      if (std::strlen(value) != 1 || (std::toupper(value[0]) != 'B' &&
                                      std::toupper(value[0]) != 'H')) {
        *error = option("--method") + ": the method is B (BIOS services) or H (UART registers)";
        return false;
      }
      options->settings.method = static_cast<uint8_t>(std::toupper(value[0]));
      options->given.method = true;
    } else if ((value = ValueOf(argc, argv, &i, "--speed")) != nullptr) {
      if (!ParseNumber(value, 0, kSpeedCount - 1, &options->settings.speed_index)) {
        *error = option("--speed") + ": the speed index is 0 (300 baud) to 9 (115200 baud)";
        return false;
      }
      options->given.speed = true;
    } else if ((value = ValueOf(argc, argv, &i, "--timeout")) != nullptr) {
      if (!ParseNumber(value, 1, 99, &options->settings.timeout_seconds)) {
        *error = option("--timeout") + ": the timeout is 1 to 99 seconds";
        return false;
      }
      options->given.timeout = true;
    } else if ((value = ValueOf(argc, argv, &i, "--wait")) != nullptr) {
      if (!ParseNumber(value, 1, 3600, &options->wait_seconds)) {
        *error = option("--wait") + ": the wait is 1 to 3600 seconds";
        return false;
      }
    } else if ((value = ValueOf(argc, argv, &i, "--retries")) != nullptr) {
      if (!ParseNumber(value, 0, 99, &options->settings.retries)) {
        *error = option("--retries") + ": the retries are 0 to 99";
        return false;
      }
      options->given.retries = true;
    } else {
      *error = std::string("unknown option '") + arg + "'";
      return false;
    }
  }
  for (; i < argc; ++i) options->command_words.push_back(argv[i]);
  if (options->help || options->version) return true;
  const int highest = options->settings.method == kMethodBiosByte ? kBiosSpeedCount - 1
                                                                  : kSpeedCount - 1;
  if (!options->given.speed) {
    options->settings.speed_index = highest;
  } else if (options->settings.speed_index > highest) {
    *error = "option '--speed=" + std::to_string(options->settings.speed_index) +
             "': the BIOS method (--method=B) reaches index 5 (9600 baud) at most";
    return false;
  }
  if (options->line.empty()) {
    *error = "no serial line given: use --line=DEV, as in --line=/dev/ttyUSB0";
    return false;
  }
  return true;
}

const char* WsHelpText() {
  return "Usage: glimbrel-ws --line=DEV [OPTION]... [COMMAND]...\n"
         "The workstation end of a Glimbrel link: sets the link up with Glimbrel on\n"
         "the far end of the serial line DEV, then runs the COMMANDs given, or, with\n"
         "none, an interactive shell with line editing and history (commands are read\n"
         "one a line from standard input when it is not a terminal).\n"
         "\n"
         "  --line=DEV        the serial device (/dev/ttyUSB0, /dev/ttyS0, a pty), or\n"
         "                    a serial server over TCP: rfc2217:HOST:PORT (RFC 2217,\n"
         "                    the server's port follows each speed) or tcp:HOST:PORT\n"
         "  --method=B|H      how Glimbrel drives its port: B BIOS services (up to\n"
         "                    9600 baud), H UART registers (up to 115200; default)\n"
         "  --speed=INDEX     the fastest speed to try: 0 300, 1 600, 2 1200, 3 2400,\n"
         "                    4 4800, 5 9600, 6 19200, 7 38400, 8 57600, 9 115200\n"
         "                    baud (default the method's highest)\n"
         "  --timeout=SECONDS how long either side waits for the other, 1 to 99 (3)\n"
         "  --retries=N       how often a damaged block is sent again, 0 to 99 (3)\n"
         "                    (--method, --speed, --timeout and --retries are told to\n"
         "                    Glimbrel when it is set up; a Glimbrel already serving\n"
         "                    keeps its own until shutdown and a new start)\n"
         "  --wait=SECONDS    how long to look for Glimbrel before giving up (30)\n"
         "  -q, --quiet       no progress bar and no notes on standard error\n"
         "  -v, --verbose     trace the link set-up on standard error\n"
         "  -h, --help        show this text\n"
         "  --version         show the version\n"
         "An option's value may also follow it as the next word: --line /dev/ttyUSB0.\n"
         "\n"
         "A COMMAND is a command word and its arguments; the next command word\n"
         "begins the next command (a word ';' does too). A command may also be one\n"
         "quoted argument:\n"
         "  glimbrel-ws --line=/dev/ttyUSB0 cd GAMES get -r SAVES\n"
         "  glimbrel-ws --line=/dev/ttyUSB0 ls \"get -r GAMES\" shutdown\n"
         "They run in order and stop at the first that fails. Run help for the\n"
         "commands (glimbrel-ws --line=DEV help). Glimbrel goes on serving after\n"
         "glimbrel-ws ends, for the next run; the command shutdown ends it.\n"
         "\n"
         "Exit status: 0 every command succeeded, 1 one was refused or failed (or the\n"
         "link could not be set up), 2 bad usage, 130 interrupted (Ctrl-C). The shell\n"
         "ends with the status of its last command.\n";
}

const char* WsVersionText() { return "glimbrel-ws (Glimbrel V" GLIMBREL_VERSION ")\n"; }

