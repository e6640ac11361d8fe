#include "workstation/ws_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "link/protocol.h"
#include "workstation/local_files.h"
#include "workstation/remote_commands.h"

namespace {

// "--name=value": the value when |arg| has that name, else null.
const char* ValueOf(const char* arg, const char* name) {
  size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return nullptr;
  return arg + n + 1;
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

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

struct CommandSpec {
  const char* name;
  WsCommandKind kind;
  const char* flags;  // the flags it takes, blank-separated
  size_t min_args;
  size_t max_args;
  const char* usage;
  const char* summary;
};

constexpr size_t kAnyCount = 1000;

const CommandSpec kCommands[] = {
    {"ls", WsCommandKind::kLs, "", 0, 1, "ls [PATH|PATTERN]",
     "list the remote directory, or\n"
     "another one, or the names a DOS\n"
     "pattern matches (ls GAMES\\*.SAV)"},
    {"cd", WsCommandKind::kCd, "", 1, 1, "cd PATH",
     "change the remote directory,\n"
     "and the drive with cd D:"},
    {"pwd", WsCommandKind::kPwd, "", 0, 0, "pwd", "show the remote current directory"},
    {"get", WsCommandKind::kGet, "-r -p", 1, 2, "get [-r] [-p] NAME [LOCAL]",
     "fetch a file (-r: a whole tree;\n"
     "-p: with its listed date); a DOS\n"
     "pattern fetches each file it\n"
     "matches, into the folder LOCAL"},
    {"mget", WsCommandKind::kMget, "-p", 1, kAnyCount, "mget [-p] NAME...",
     "fetch each file named or matched"},
    {"put", WsCommandKind::kPut, "-r --text --protect", 1, 2,
     "put [-r] [--text] [--protect] LOCAL [NAME]",
     "store a file (-r: a whole tree);\n"
     "--text: LF becomes CR LF;\n"
     "--protect: replace no remote file\n"
     "LOCAL may be a pattern (*.txt)"},
    {"mput", WsCommandKind::kMput, "--text --protect", 1, kAnyCount,
     "mput [--text] [--protect] LOCAL...",
     "store each local file named or\n"
     "matched"},
    {"mkdir", WsCommandKind::kMkdir, "", 1, 1, "mkdir NAME", "make a remote directory"},
    {"rmdir", WsCommandKind::kRmdir, "", 1, 1, "rmdir NAME",
     "remove an empty remote directory"},
    {"rm", WsCommandKind::kRm, "", 1, 1, "rm NAME", "delete a remote file"},
    {"lcd", WsCommandKind::kLcd, "", 0, 1, "lcd [DIR]",
     "change the local directory\n"
     "(without DIR: home)"},
    {"lls", WsCommandKind::kLls, "*", 0, kAnyCount, "lls [OPTION]... [PATH]...",
     "list local files (with ls)"},
    {"lpwd", WsCommandKind::kLpwd, "", 0, 0, "lpwd", "show the local current directory"},
    {"!", WsCommandKind::kLocalShell, "", 0, 1, "!COMMAND",
     "run COMMAND in a local shell\n"
     "(! alone: a shell)"},
    {"exit", WsCommandKind::kExit, "", 0, 0, "exit", "leave; Glimbrel goes on serving"},
    {"bye", WsCommandKind::kExit, "", 0, 0, "bye", "the same as exit"},
    {"quit", WsCommandKind::kExit, "", 0, 0, "quit", "the same as exit"},
    {"shutdown", WsCommandKind::kShutdown, "", 0, 0, "shutdown",
     "end Glimbrel on the PC and leave"},
    {"help", WsCommandKind::kHelp, "", 0, 1, "help [COMMAND]", "show this text"},
};

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

bool TakesFlag(const CommandSpec& spec, const std::string& flag) {
  if (std::strcmp(spec.flags, "*") == 0) return true;  // handed on (lls)
  std::string flags = std::string(" ") + spec.flags + " ";
  return flags.find(" " + flag + " ") != std::string::npos;
}

// |text| with every line after the first moved right by |indent| blanks.
std::string IndentFollowingLines(std::string text, size_t indent) {
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += indent + 1) {
    text.insert(at + 1, std::string(indent, ' '));
  }
  return text;
}

int Fail(WsSession& s, const WsCommand& c, const std::string& message) {
  std::fprintf(s.err, "%s: %s\n", c.display.c_str(), message.c_str());
  return kWsExitFailed;
}

// The protocol carries one refusal byte; the command it answers says what
// the likely reasons are.
std::string RefusalWithReasons(const WsCommand& c, uint8_t refusal) {
  const char* why = "";
  switch (refusal) {
    case kRefuseCannotDelete:
      why = "no such file, the file is read-only, or it is a directory (use rmdir)";
      break;
    case kRefuseCannotRemoveDir:
      why = "no such directory, it is not empty, or it is the current one";
      break;
    case kRefuseCannotMakeDir:
      why = "the name exists already, is no valid DOS name, or the parent is missing";
      break;
    case kRefuseCannotEnterDir:
      why = c.kind == WsCommandKind::kCd || c.kind == WsCommandKind::kLs
                ? "no such directory or drive, or it is a file"
                : "a directory of the tree cannot be entered";
      break;
    case kRefuseFileNotFound:
      why = "not in the remote directory, or it cannot be opened";
      break;
    case kRefuseCannotCreate:
      why = "no valid DOS name, a read-only file or directory of that name, or the disk is "
            "full or write-protected";
      break;
    case kRefuseFileProtected:
      why = "put without --protect replaces it";
      break;
    default:
      return RefusalMessage(refusal);
  }
  return RefusalMessage(refusal) + " (" + why + ")";
}

int FailWith(WsSession& s, const WsCommand& c, const WsResult& r) {
  // Glimbrel may have been started again: the next command looks for it.
  if (r.code == WsCode::kNotResponding && !s.ws->stopped) s.relink = true;
  if (s.ws->gone) return Fail(s, c, "serial line has gone away");
  if (s.ws->stopped) return Fail(s, c, "interrupted");
  if (r.code == WsCode::kRefused) return Fail(s, c, RefusalWithReasons(c, r.refusal));
  return Fail(s, c, r.message);
}

void Note(WsSession& s, const std::string& text) {
  if (!s.quiet) std::fprintf(s.err, "%s\n", text.c_str());
}

// A remote name as the user typed it (UTF-8) in the line's ISO-8859-1.
bool ToWire(const std::string& typed, std::string* wire, std::string* error) {
  if (!Utf8ToLatin1(typed, wire)) {
    *error = "'" + typed + "' has characters the line cannot carry (ISO-8859-1 only)";
    return false;
  }
  return true;
}

std::string CountText(uint64_t files, uint64_t bytes) {
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

int RunCd(WsSession& s, const WsCommand& c, const std::string& path) {
  std::string wire, error, current;
  if (!ToWire(path, &wire, &error)) return Fail(s, c, error);
  WsResult r = ChangeRemoteDirectory(*s.ws, wire, &current);
  if (path != ".") s.remote_dir.known = false;
  // The current directory comes back even when the change was refused.
  if (!current.empty()) std::fprintf(s.out, "%s\n", Latin1ToUtf8(current).c_str());
  if (!r.ok()) return FailWith(s, c, r);
  return kWsExitOk;
}

std::unique_ptr<ProgressReporter> NewProgress(WsSession& s) {
  auto progress = std::make_unique<ProgressReporter>(
      s.ws->clock, s.progress ? s.err : nullptr, s.progress_width, s.ws->retried_blocks);
  if (s.width) progress->SetWidthSource(s.width);
  return progress;
}

int RunNamed(WsSession& s, const WsCommand& c,
             WsResult (*run)(Workstation&, const std::string&)) {
  std::string wire, error;
  if (!ToWire(c.args[0], &wire, &error)) return Fail(s, c, error);
  s.remote_dir.known = false;
  WsResult r = run(*s.ws, wire);
  if (!r.ok()) return FailWith(s, c, r);
  return kWsExitOk;
}

}  // namespace

int ReportFailure(WsSession& s, const WsCommand& c, const std::string& message) {
  return Fail(s, c, message);
}

int ReportResult(WsSession& s, const WsCommand& c, const WsResult& r) {
  return r.ok() ? kWsExitOk : FailWith(s, c, r);
}

void ShowNote(WsSession& s, const std::string& text) { Note(s, text); }

int FetchOne(WsSession& s, const WsCommand& c, const std::string& remote,
             const std::string& local, TransferTally* tally) {
  std::string wire, target, error;
  if (!ToWire(remote, &wire, &error)) return Fail(s, c, error);
  if (!LocalTargetFor(remote, local, &target, &error)) return Fail(s, c, error);
  std::unique_ptr<ProgressReporter> progress = NewProgress(s);
  s.ws->observer = progress.get();
  std::vector<FetchedItem> fetched;
  WsResult r = FetchFromRemote(*s.ws, wire, target, c.recursive, &fetched);
  s.ws->observer = nullptr;
  if (tally) {
    tally->files += progress->files();
    tally->bytes += progress->bytes();
  }
  if (!r.ok()) return FailWith(s, c, r);
  if (c.preserve && !GiveListedDates(s, fetched, &error)) {
    return Fail(s, c, error);
  }
  Note(s, "fetched '" + remote + "' to '" + target + "' (" +
              CountText(progress->files(), progress->bytes()) + ")");
  return kWsExitOk;
}

int StoreOne(WsSession& s, const WsCommand& c, const std::string& local,
             const std::string& name, TransferTally* tally) {
  std::string wire, error;
  if (!WireNameFor(local, name, &wire, &error)) return Fail(s, c, error);
  LocalNode node;
  if (!ScanLocal(local, wire, c.recursive, &node, &error)) return Fail(s, c, error);
  std::unique_ptr<ProgressReporter> progress = NewProgress(s);
  s.ws->observer = progress.get();
  s.remote_dir.known = false;
  WsResult r = StoreToRemote(*s.ws, node, c.text, c.protect);
  s.ws->observer = nullptr;
  if (tally) {
    tally->files += progress->files();
    tally->bytes += progress->bytes();
  }
  if (!r.ok()) {
    int status = FailWith(s, c, r);
    // The protocol cannot take a file back: the user is told what is there.
    if (progress->unfinished()) {
      std::fprintf(s.err,
                   "%s: the remote file '%s' is incomplete: %llu of %llu bytes arrived "
                   "(put it again, or remove it with rm)\n",
                   c.display.c_str(), progress->current_name().c_str(),
                   static_cast<unsigned long long>(progress->current_done()),
                   static_cast<unsigned long long>(progress->current_total()));
    }
    return status;
  }
  Note(s, "stored '" + local + "' as '" + Latin1ToUtf8(wire) + "' (" +
              CountText(progress->files(), progress->bytes()) + ")");
  return kWsExitOk;
}

std::string TallyText(const TransferTally& tally) {
  return CountText(tally.files, tally.bytes);
}


bool ParseWsOptions(int argc, const char* const* argv, WsOptions* options,
                    std::string* error) {
  bool speed_given = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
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
    } else if ((value = ValueOf(arg, "--line")) != nullptr) {
      if (*value == '\0') {
        *error = "option '--line' needs a device, as in --line=/dev/ttyUSB0";
        return false;
      }
      options->line = value;
    } else if ((value = ValueOf(arg, "--method")) != nullptr) {
      if (std::strlen(value) != 1 || (std::toupper(value[0]) != 'B' &&
                                      std::toupper(value[0]) != 'H')) {
        *error = std::string("option '") + arg +
                 "': the method is B (BIOS services) or H (UART registers)";
        return false;
      }
      options->settings.method = static_cast<uint8_t>(std::toupper(value[0]));
    } else if ((value = ValueOf(arg, "--speed")) != nullptr) {
      if (!ParseNumber(value, 0, kSpeedCount - 1, &options->settings.speed_index)) {
        *error = std::string("option '") + arg + "': the speed index is 0 (300 baud) to 9 (115200 baud)";
        return false;
      }
      speed_given = true;
    } else if ((value = ValueOf(arg, "--timeout")) != nullptr) {
      if (!ParseNumber(value, 1, 99, &options->settings.timeout_seconds)) {
        *error = std::string("option '") + arg + "': the timeout is 1 to 99 seconds";
        return false;
      }
    } else if ((value = ValueOf(arg, "--wait")) != nullptr) {
      if (!ParseNumber(value, 1, 3600, &options->wait_seconds)) {
        *error = std::string("option '") + arg + "': the wait is 1 to 3600 seconds";
        return false;
      }
    } else if ((value = ValueOf(arg, "--retries")) != nullptr) {
      if (!ParseNumber(value, 0, 99, &options->settings.retries)) {
        *error = std::string("option '") + arg + "': the retries are 0 to 99";
        return false;
      }
    } else {
      *error = std::string("unknown option '") + arg + "'";
      return false;
    }
  }
  for (; i < argc; ++i) options->command_words.push_back(argv[i]);
  if (options->help || options->version) return true;
  const int highest = options->settings.method == kMethodBiosByte ? kBiosSpeedCount - 1
                                                                  : kSpeedCount - 1;
  if (!speed_given) {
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
         "  --wait=SECONDS    how long to look for Glimbrel before giving up (30)\n"
         "  --quiet           no progress bar and no notes on standard error\n"
         "  --verbose         trace the link set-up on standard error\n"
         "  --help            show this text\n"
         "  --version         show the version\n"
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

const char* WsVersionText() { return "glimbrel-ws (Glimbrel V2.0 Beta)\n"; }

bool SplitCommandLine(const std::string& line,
                      std::vector<std::vector<std::string>>* commands,
                      std::string* error) {
  commands->clear();
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) commands->push_back(std::move(words));
    words.clear();
  };
  for (size_t at = 0; at < line.size(); ++at) {
    const char ch = line[at];
    // "!COMMAND": the rest of the line, ';' and all, is for the local shell.
    if (!quote && !in_word && words.empty() && ch == '!') {
      std::string rest = line.substr(at + 1);
      size_t first = rest.find_first_not_of(" \t");
      words.push_back("!");
      if (first != std::string::npos) words.push_back(rest.substr(first));
      break;
    }
    if (quote) {
      if (ch == quote) {
        quote = 0;
      } else {
        word.push_back(ch);
      }
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      in_word = true;  // "" is an empty word
    } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      end_word();
    } else if (ch == ';') {
      end_command();
    } else {
      word.push_back(ch);
      in_word = true;
    }
  }
  if (quote) {
    *error = std::string("unclosed ") + quote;
    commands->clear();
    return false;
  }
  end_command();
  return true;
}

std::vector<std::vector<std::string>> GroupCommandWords(
    const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> current;
  auto flush = [&] {
    if (!current.empty()) commands.push_back(std::move(current));
    current.clear();
  };
  // Whether the command being gathered has the names it needs, so that a
  // command word after it starts the next command.
  auto complete = [&] {
    const CommandSpec* spec = FindCommand(current[0]);
    if (spec == nullptr) return true;
    size_t names = 0;
    for (size_t i = 1; i < current.size(); ++i) {
      if (current[i].size() < 2 || current[i][0] != '-') ++names;
    }
    // "help get" asks about get.
    if (spec->kind == WsCommandKind::kHelp) return names >= 1;
    return names >= spec->min_args;
  };
  for (const std::string& w : words) {
    // One argument holding a whole command, quoted for the shell:
    // "get -r GAMES". A name with blanks ("Read Me.txt") stays a name.
    if (w.find_first_of(" \t;") != std::string::npos) {
      std::vector<std::vector<std::string>> inner;
      std::string error;
      if (SplitCommandLine(w, &inner, &error) && !inner.empty() &&
          FindCommand(inner[0][0]) != nullptr) {
        flush();
        for (auto& c : inner) commands.push_back(std::move(c));
        continue;
      }
    }
    if (w == ";") {
      flush();
      continue;
    }
    // "X;" ends its command too.
    const bool ends = w.size() > 1 && w.back() == ';';
    const std::string word = ends ? w.substr(0, w.size() - 1) : w;
    if (!current.empty() && FindCommand(word) != nullptr && complete()) flush();
    current.push_back(word);
    if (ends) flush();
  }
  flush();
  return commands;
}

bool ParseWsCommand(const std::vector<std::string>& words, WsCommand* command,
                    std::string* error) {
  if (words.empty()) {
    *error = "empty command";
    return false;
  }
  const CommandSpec* spec = FindCommand(words[0]);
  if (spec == nullptr) {
    *error = "unknown command '" + words[0] + "' (try help)";
    return false;
  }
  WsCommand c;
  c.kind = spec->kind;
  c.display = Join(words);
  bool flags_done = false;
  const bool hands_on = std::strcmp(spec->flags, "*") == 0;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (hands_on) {
      c.args.push_back(w);  // ls reads its own options
    } else if (!flags_done && w == "--") {
      flags_done = true;
    } else if (!flags_done && w.size() > 1 && w[0] == '-') {
      if (!TakesFlag(*spec, w)) {
        *error = std::string(spec->name) + ": unknown option '" + w +
                 "' (usage: " + spec->usage + ")";
        return false;
      }
      if (w == "-r") c.recursive = true;
      if (w == "--text") c.text = true;
      if (w == "--protect") c.protect = true;
      if (w == "-p") c.preserve = true;
    } else {
      flags_done = true;
      c.args.push_back(w);
    }
  }
  if (c.args.size() < spec->min_args || c.args.size() > spec->max_args) {
    *error = std::string("usage: ") + spec->usage;
    return false;
  }
  for (const std::string& a : c.args) {
    if (a.empty()) {
      *error = std::string(spec->name) + ": empty name (usage: " + spec->usage + ")";
      return false;
    }
  }
  if (c.kind == WsCommandKind::kHelp && !c.args.empty() && !FindCommand(c.args[0])) {
    *error = "help: no command '" + c.args[0] + "'";
    return false;
  }
  *command = std::move(c);
  return true;
}

const char* WsCommandHelpText() {
  static const std::string text = [] {
    std::string t = "Commands (remote names are DOS paths on Glimbrel's drives):\n";
    const size_t column = 46;
    for (const CommandSpec& c : kCommands) {
      std::string usage = std::string("  ") + c.usage;
      usage.resize(std::max(usage.size() + 2, column), ' ');
      t += usage + IndentFollowingLines(c.summary, column) + "\n";
    }
    t += "Separate several commands on one line with ';'. exit, bye, quit and\n"
         "Ctrl-D leave and keep Glimbrel serving; shutdown ends it. Ctrl-C stops\n"
         "the command running and comes back to the prompt. Tab completes command\n"
         "and remote names.\n";
    return t;
  }();
  return text.c_str();
}

bool LocalTargetFor(const std::string& remote, const std::string& local,
                    std::string* target, std::string* error) {
  std::string base = RemoteBaseName(remote);
  bool base_ok = !base.empty() && base != "." && base != ".." &&
                 base.find_first_of("*?") == std::string::npos;
  if (!local.empty() && !IsDirectory(local)) {
    *target = local;
    return true;
  }
  if (!base_ok) {
    *error = "cannot make a local name from '" + remote + "': give one (get NAME LOCAL)";
    return false;
  }
  *target = local.empty() ? base : JoinPath(local, base);
  return true;
}

bool WireNameFor(const std::string& local, const std::string& name,
                 std::string* wire, std::string* error) {
  std::string chosen = name.empty() ? LocalBaseName(local) : name;
  if (chosen.empty() || chosen == "/" || chosen == "." || chosen == "..") {
    *error = "cannot make a remote name from '" + local + "': give one (put LOCAL NAME)";
    return false;
  }
  if (!Utf8ToLatin1(chosen, wire)) {
    *error = "'" + chosen + "' has characters the line cannot carry (ISO-8859-1 only): "
             "give a remote name (put LOCAL NAME)";
    return false;
  }
  if (wire->size() > 255) {
    *error = "the remote name '" + chosen + "' is longer than 255 bytes";
    return false;
  }
  return true;
}

std::string HumanBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024ull * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB",
                  static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  }
  return text;
}

namespace {

// "512.0K", "2.0M", "300B": byte counts where columns are short.
std::string ShortBytes(uint64_t bytes) {
  std::string text = HumanBytes(bytes);
  size_t blank = text.find(' ');
  std::string unit = text.substr(blank + 1);
  return text.substr(0, blank) + (unit == "B" ? "B" : unit.substr(0, 1));
}

std::string Clock(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

// The characters of a UTF-8 text, each as its bytes, so that a name is cut
// between characters and measured in columns.
std::vector<std::string> Utf8Characters(const std::string& text) {
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  return chars;
}

size_t Columns(const std::string& text) { return Utf8Characters(text).size(); }

}  // namespace

std::string ShortenInTheMiddle(const std::string& name, size_t columns) {
  std::vector<std::string> chars = Utf8Characters(name);
  if (chars.size() <= columns) return name;
  if (columns == 0) return "";
  const size_t head = (columns - 1) / 2;
  const size_t tail = columns - 1 - head;
  std::string shown;
  for (size_t i = 0; i < head; ++i) shown += chars[i];
  shown += "~";
  for (size_t i = chars.size() - tail; i < chars.size(); ++i) shown += chars[i];
  return shown;
}

std::string FormatProgress(const std::string& name, uint64_t done,
                           uint64_t total, int64_t elapsed_us,
                           uint64_t retried, size_t width) {
  char text[160];
  int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string rate = "-- B/s", short_rate = "--/s";
  std::string left = "--:--";
  if (elapsed_us > 0 && done > 0) {
    double per_second = static_cast<double>(done) * 1e6 / static_cast<double>(elapsed_us);
    rate = HumanBytes(static_cast<uint64_t>(per_second)) + "/s";
    short_rate = ShortBytes(static_cast<uint64_t>(per_second)) + "/s";
    left = Clock(static_cast<uint64_t>(static_cast<double>(total - std::min(done, total)) /
                                       per_second + 0.5));
  }
  // The figures, fullest first: the first that leaves the name some room.
  std::vector<std::string> tails;
  std::snprintf(text, sizeof text, " %3d%% %s/%s %s %s left, %llu retried", percent,
                HumanBytes(done).c_str(), HumanBytes(total).c_str(), rate.c_str(),
                left.c_str(), static_cast<unsigned long long>(retried));
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%% %s/%s %s %s", percent, ShortBytes(done).c_str(),
                ShortBytes(total).c_str(), short_rate.c_str(), left.c_str());
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%% %s %s", percent, short_rate.c_str(), left.c_str());
  tails.push_back(text);
  std::snprintf(text, sizeof text, " %3d%%", percent);
  tails.push_back(text);
  constexpr size_t kNameAtLeast = 12;
  constexpr size_t kBarAtLeast = 8;
  std::string tail = tails.back();
  for (const std::string& t : tails) {
    if (t.size() + kNameAtLeast <= width) {
      tail = t;
      break;
    }
  }
  // The name and the bar share what the figures leave.
  size_t room = width > tail.size() ? width - tail.size() : 0;
  size_t bar = 0;
  if (room >= kNameAtLeast + kBarAtLeast + 3) {
    bar = std::min<size_t>(30, std::max(kBarAtLeast, room - std::min(room, Columns(name) + 3)));
    bar = std::min(bar, room - kNameAtLeast - 3);
  }
  std::string line = ShortenInTheMiddle(name, bar > 0 ? room - bar - 3 : room);
  if (bar > 0) {
    size_t filled = total == 0 ? bar : static_cast<size_t>(done * bar / std::max<uint64_t>(total, 1));
    filled = std::min(filled, bar);
    line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
  }
  return line + tail;
}

std::string FormatTransferSummary(const std::string& name, uint64_t bytes, int64_t elapsed_us,
                                  size_t width) {
  char text[160];
  const double seconds = static_cast<double>(std::max<int64_t>(elapsed_us, 1)) / 1e6;
  std::snprintf(text, sizeof text, " %s in %.1f s, %s/s", HumanBytes(bytes).c_str(), seconds,
                HumanBytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)).c_str());
  std::string tail = text;
  size_t room = width > tail.size() + 1 ? width - tail.size() - 1 : 1;
  return ShortenInTheMiddle(name, room) + ":" + tail;
}

ProgressReporter::ProgressReporter(MonotonicClock* clock, FILE* stream, size_t width,
                                   uint64_t retried_before)
    : clock_(clock), stream_(stream), width_(width), retried_now_(retried_before) {}

void ProgressReporter::SetWidthSource(std::function<size_t()> source) {
  width_source_ = std::move(source);
}

void ProgressReporter::Begin(const std::string& name, uint64_t total) {
  name_ = name;
  total_ = total;
  done_ = 0;
  open_ = true;
  started_us_ = clock_->NowMicros();
  drawn_us_ = -1;
  retried_at_begin_ = retried_now_;
  Draw(true);
}

void ProgressReporter::Advance(uint64_t done, uint64_t retried_blocks) {
  retried_now_ = std::max(retried_now_, retried_blocks);
  done_ = done;
  Draw(false);
}

void ProgressReporter::End(bool ok) {
  if (ok) {
    ++files_;
    bytes_ += done_;
    open_ = false;
  }
  retried_total_ += retried_now_ - std::min(retried_now_, retried_at_begin_);
  if (stream_ && drawn_) {
    // The bar gives way to what the item came to, or, after a failure, to
    // the message that follows.
    std::fputs("\r\033[K", stream_);
    if (ok) {
      std::fprintf(stream_, "%s\n",
                   FormatTransferSummary(name_, done_, clock_->NowMicros() - started_us_,
                                         CurrentWidth() - 1)
                       .c_str());
    }
    std::fflush(stream_);
  }
  drawn_ = false;
}

size_t ProgressReporter::CurrentWidth() const {
  size_t width = width_source_ ? width_source_() : width_;
  return std::max<size_t>(width, 2);
}

void ProgressReporter::Draw(bool force) {
  if (stream_ == nullptr) return;
  int64_t now = clock_->NowMicros();
  const size_t width = CurrentWidth();
  // A few redraws a second are enough to read and cheap on a slow terminal;
  // a resized terminal gets its bar at once.
  if (!force && width == drawn_width_ && drawn_us_ >= 0 && now - drawn_us_ < 200'000 &&
      done_ < total_)
    return;
  drawn_us_ = now;
  drawn_width_ = width;
  // One column stays free: a full last column wraps on many terminals.
  std::string line = FormatProgress(name_, done_, total_, now - started_us_,
                                    retried_now_ - std::min(retried_now_, retried_at_begin_),
                                    width - 1);
  std::fprintf(stream_, "\r%s\033[K", line.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

namespace {

constexpr int64_t kHintAfterMicros = 3'000'000;

const char* const kSetUpHint = "is Glimbrel running and past its Return prompt?";

// The set-up's messages: a line at once, on a terminal the seconds counted
// in place, and the hint once Glimbrel has been silent for a few seconds.
class SetUpProgress {
 public:
  SetUpProgress(WsSession& s, int64_t start_us, int64_t limit_us)
      : s_(s), start_us_(start_us), limit_us_(limit_us) {}

  void Start() {
    if (s_.quiet) return;
    std::fprintf(s_.err, "looking for Glimbrel on %s...", s_.device.c_str());
    if (!s_.on_terminal) std::fputc('\n', s_.err);
    std::fflush(s_.err);
    shown_ = true;
  }
  // Called while the set-up waits.
  void Tick(int64_t now_us) {
    if (!shown_) return;
    const int64_t elapsed = now_us - start_us_;
    // Glimbrel answered, but from inside an exchange an earlier run left:
    // the hint would mislead.
    const char* line = nullptr;
    if (!hinted_ && s_.ws->waiting_out) {
      line = "Glimbrel is busy with an exchange an earlier run left; waiting for it to give up";
    } else if (!hinted_ && elapsed >= kHintAfterMicros) {
      line = kSetUpHint;
    }
    if (line != nullptr) {
      hinted_ = true;
      if (s_.on_terminal) std::fputs("\r\033[K", s_.err);
      std::fprintf(s_.err, "%s\n", line);
      if (s_.on_terminal) seconds_shown_ = -1;  // the count comes again below
    }
    const int64_t seconds = elapsed / 1'000'000;
    if (s_.on_terminal && seconds != seconds_shown_) {
      seconds_shown_ = seconds;
      const int64_t left = std::max<int64_t>((limit_us_ - now_us + 999'999) / 1'000'000, 0);
      std::fprintf(s_.err, "\r\033[Klooking for Glimbrel on %s... %llds (giving up in %llds)",
                   s_.device.c_str(), static_cast<long long>(seconds),
                   static_cast<long long>(left));
    }
    std::fflush(s_.err);
  }
  void Finish() {
    if (shown_ && s_.on_terminal) std::fputs("\r\033[K", s_.err);
    std::fflush(s_.err);
  }
  bool hinted() const { return hinted_; }

 private:
  WsSession& s_;
  int64_t start_us_, limit_us_;
  bool shown_ = false;
  bool hinted_ = false;
  int64_t seconds_shown_ = -1;
};

}  // namespace

void WatchForInterrupt(WsSession& s) {
  if (s.interrupted) {
    std::function<bool()> interrupted = s.interrupted;
    s.ws->keep_waiting = [interrupted] { return !interrupted(); };
  } else {
    s.ws->keep_waiting = nullptr;
  }
}

int ConnectWs(WsSession& s) {
  Workstation& ws = *s.ws;
  const int64_t start = ws.clock->NowMicros();
  const int64_t limit = start + int64_t{s.wait_seconds} * 1'000'000;
  ws.connect_timeout_us = limit - start;
  SetUpProgress progress(s, start, limit);
  progress.Start();
  bool out_of_time = false;
  ws.keep_waiting = [&] {
    if (s.interrupted && s.interrupted()) return false;
    const int64_t now = ws.clock->NowMicros();
    progress.Tick(now);
    out_of_time = now >= limit;
    return !out_of_time;
  };
  ws.stopped = false;
  WsResult r = Connect(ws);
  progress.Finish();
  if (out_of_time) ws.stopped = false;
  WatchForInterrupt(s);
  if (!r.ok() && ws.stopped) {
    std::fprintf(s.err, "glimbrel-ws: set-up interrupted\n");
    return kWsExitFailed;
  }
  if (!r.ok()) {
    std::string why = ws.gone ? "serial line has gone away" : r.message;
    if (!ws.gone && r.code == WsCode::kNotResponding) why += std::string(" (") + kSetUpHint + ")";
    std::fprintf(s.err, "glimbrel-ws: cannot set up the link: %s\n", why.c_str());
    return kWsExitFailed;
  }
  int index = ws.agreed_index;
  std::string baud = index >= 0 && index < kSpeedCount ? std::to_string(BaudRate[index]) : "?";
  std::string note = std::string(ws.resumed ? "found Glimbrel already serving at "
                                            : "link set up at ") +
                     baud + " baud (speed index " + std::to_string(index) + ")";
  if (!s.quiet) {
    // Where a put lands: an earlier run may have changed the drive.
    std::string current;
    if (ChangeRemoteDirectory(ws, ".", &current).ok() && !current.empty()) {
      note += "; remote directory " + Latin1ToUtf8(current);
    }
  }
  Note(s, note);
  return kWsExitOk;
}

int RunWsCommand(WsSession& s, const WsCommand& c) {
  // Commands that need no link.
  switch (c.kind) {
    case WsCommandKind::kHelp:
      if (c.args.empty()) {
        std::fputs(WsCommandHelpText(), s.out);
      } else {
        const CommandSpec* spec = FindCommand(c.args[0]);
        std::fprintf(s.out, "usage: %s\n  %s\n", spec->usage,
                     IndentFollowingLines(spec->summary, 2).c_str());
      }
      return kWsExitOk;
    case WsCommandKind::kExit:
      s.leave = true;
      return kWsExitOk;
    case WsCommandKind::kLcd:
    case WsCommandKind::kLls:
    case WsCommandKind::kLpwd:
    case WsCommandKind::kLocalShell:
      return RunLocalCommand(s, c);
    default:
      break;
  }
  if (s.quit_sent) {
    return Fail(s, c, "Glimbrel has quit; nothing more can be done on this link");
  }
  if (s.relink) {
    if (ConnectWs(s) != kWsExitOk) return kWsExitFailed;
    s.relink = false;
  }
  switch (c.kind) {
    case WsCommandKind::kLs:
      return RunRemoteListing(s, c);
    case WsCommandKind::kCd:
      return RunCd(s, c, c.args[0]);
    case WsCommandKind::kPwd:
      return RunCd(s, c, ".");
    case WsCommandKind::kGet:
    case WsCommandKind::kMget:
      return RunFetchCommand(s, c);
    case WsCommandKind::kPut:
    case WsCommandKind::kMput:
      return RunStoreCommand(s, c);
    case WsCommandKind::kMkdir:
      return RunNamed(s, c, MakeRemoteDirectory);
    case WsCommandKind::kRmdir:
      return RunNamed(s, c, RemoveRemoteDirectory);
    case WsCommandKind::kRm:
      return RunNamed(s, c, DeleteRemoteFile);
    case WsCommandKind::kShutdown: {
      WsResult r = QuitRemote(*s.ws);
      if (!r.ok()) return FailWith(s, c, r);
      s.quit_sent = true;
      s.leave = true;
      Note(s, "Glimbrel has quit");
      return kWsExitOk;
    }
    default:
      break;
  }
  return kWsExitFailed;
}
