#include "workstation/ws_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "link/protocol.h"
#include "serial/speed_table.h"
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

const CommandSpec kCommands[] = {
    {"ls", WsCommandKind::kLs, "", 0, 0, "ls", "list the remote directory"},
    {"cd", WsCommandKind::kCd, "", 1, 1, "cd PATH",
     "change the remote directory,\n"
     "and the drive with cd D:"},
    {"pwd", WsCommandKind::kPwd, "", 0, 0, "pwd", "show the remote current directory"},
    {"get", WsCommandKind::kGet, "-r", 1, 2, "get [-r] NAME [LOCAL]",
     "fetch a file (-r: a whole tree)"},
    {"put", WsCommandKind::kPut, "-r --text --protect", 1, 2,
     "put [-r] [--text] [--protect] LOCAL [NAME]",
     "store a file (-r: a whole tree);\n"
     "--text: LF becomes CR LF;\n"
     "--protect: replace no remote file"},
    {"mkdir", WsCommandKind::kMkdir, "", 1, 1, "mkdir NAME", "make a remote directory"},
    {"rmdir", WsCommandKind::kRmdir, "", 1, 1, "rmdir NAME",
     "remove an empty remote directory"},
    {"rm", WsCommandKind::kRm, "", 1, 1, "rm NAME", "delete a remote file"},
    {"quit", WsCommandKind::kQuit, "", 0, 0, "quit", "end Glimbrel and this tool"},
    {"help", WsCommandKind::kHelp, "", 0, 1, "help [COMMAND]", "show this text"},
};

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

bool TakesFlag(const CommandSpec& spec, const std::string& flag) {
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

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int Fail(WsSession& s, const WsCommand& c, const std::string& message) {
  std::fprintf(s.err, "%s: %s\n", c.display.c_str(), message.c_str());
  return kWsExitFailed;
}

int FailWith(WsSession& s, const WsCommand& c, const WsResult& r) {
  // Glimbrel may have been started again: the next command looks for it.
  if (r.code == WsCode::kNotResponding) s.relink = true;
  if (s.ws->gone) return Fail(s, c, "serial line has gone away");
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
  // The current directory comes back even when the change was refused.
  if (!current.empty()) std::fprintf(s.out, "%s\n", Latin1ToUtf8(current).c_str());
  if (!r.ok()) return FailWith(s, c, r);
  return kWsExitOk;
}

int RunGet(WsSession& s, const WsCommand& c) {
  const std::string& remote = c.args[0];
  std::string local = c.args.size() > 1 ? c.args[1] : "";
  std::string wire, target, error;
  if (!ToWire(remote, &wire, &error)) return Fail(s, c, error);
  if (!LocalTargetFor(remote, local, &target, &error)) return Fail(s, c, error);
  ProgressReporter progress(s.ws->clock, s.progress ? s.err : nullptr, s.progress_width,
                            s.ws->retried_blocks);
  s.ws->observer = &progress;
  WsResult r = FetchFromRemote(*s.ws, wire, target, c.recursive);
  s.ws->observer = nullptr;
  if (!r.ok()) return FailWith(s, c, r);
  Note(s, "fetched '" + remote + "' to '" + target + "' (" +
              CountText(progress.files(), progress.bytes()) + ")");
  return kWsExitOk;
}

int RunPut(WsSession& s, const WsCommand& c) {
  const std::string& local = c.args[0];
  std::string name = c.args.size() > 1 ? c.args[1] : "";
  std::string wire, error;
  if (!WireNameFor(local, name, &wire, &error)) return Fail(s, c, error);
  LocalNode node;
  if (!ScanLocal(local, wire, c.recursive, &node, &error)) return Fail(s, c, error);
  ProgressReporter progress(s.ws->clock, s.progress ? s.err : nullptr, s.progress_width,
                            s.ws->retried_blocks);
  s.ws->observer = &progress;
  WsResult r = StoreToRemote(*s.ws, node, c.text, c.protect);
  s.ws->observer = nullptr;
  if (!r.ok()) return FailWith(s, c, r);
  Note(s, "stored '" + local + "' as '" + Latin1ToUtf8(wire) + "' (" +
              CountText(progress.files(), progress.bytes()) + ")");
  return kWsExitOk;
}

int RunNamed(WsSession& s, const WsCommand& c,
             WsResult (*run)(Workstation&, const std::string&)) {
  std::string wire, error;
  if (!ToWire(c.args[0], &wire, &error)) return Fail(s, c, error);
  WsResult r = run(*s.ws, wire);
  if (!r.ok()) return FailWith(s, c, r);
  return kWsExitOk;
}

}  // namespace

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
  if (options->help) return true;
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
         "\n"
         "A COMMAND is a command word and its arguments; the next command word\n"
         "begins the next command (a word ';' does too). A command may also be one\n"
         "quoted argument:\n"
         "  glimbrel-ws --line=/dev/ttyUSB0 cd GAMES get -r SAVES\n"
         "  glimbrel-ws --line=/dev/ttyUSB0 ls \"get -r GAMES\" quit\n"
         "They run in order and stop at the first that fails. Run help for the\n"
         "commands (glimbrel-ws --line=DEV help).\n"
         "\n"
         "Exit status: 0 every command succeeded, 1 one was refused or failed (or the\n"
         "link could not be set up), 2 bad usage.\n";
}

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
  for (char ch : line) {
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
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!flags_done && w == "--") {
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
    t += "Separate several commands on one line with ';'. End the shell without\n"
         "ending Glimbrel with Ctrl-D; a later run finds it still serving.\n";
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

std::string FormatProgress(const std::string& name, uint64_t done,
                           uint64_t total, int64_t elapsed_us,
                           uint64_t retried, size_t width) {
  char text[160];
  int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string rate = "-- B/s";
  std::string left = "--:--";
  if (elapsed_us > 0 && done > 0) {
    double per_second = static_cast<double>(done) * 1e6 / static_cast<double>(elapsed_us);
    rate = HumanBytes(static_cast<uint64_t>(per_second)) + "/s";
    uint64_t seconds = static_cast<uint64_t>(static_cast<double>(total - std::min(done, total)) /
                                             per_second + 0.5);
    if (seconds >= 3600) {
      std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                    static_cast<unsigned long long>(seconds / 3600),
                    static_cast<unsigned long long>(seconds / 60 % 60),
                    static_cast<unsigned long long>(seconds % 60));
    } else {
      std::snprintf(text, sizeof text, "%llu:%02llu",
                    static_cast<unsigned long long>(seconds / 60),
                    static_cast<unsigned long long>(seconds % 60));
    }
    left = text;
  }
  std::snprintf(text, sizeof text, " %3d%% %s/%s %s %s left, %llu retried", percent,
                HumanBytes(done).c_str(), HumanBytes(total).c_str(), rate.c_str(),
                left.c_str(), static_cast<unsigned long long>(retried));
  std::string tail = text;
  // The name and the bar share what the figures leave.
  size_t room = width > tail.size() + 1 ? width - tail.size() - 1 : 0;
  std::string shown = name;
  size_t bar = 0;
  if (room >= 16) {
    bar = std::min<size_t>(30, room / 2);
    size_t name_room = room - bar - 3;
    if (shown.size() > name_room) shown = shown.substr(0, name_room > 1 ? name_room - 1 : 0) + "~";
    bar = std::min<size_t>(30, room - shown.size() - 3);
  } else if (shown.size() > room) {
    shown = shown.substr(0, room);
  }
  std::string line = shown;
  if (bar > 0) {
    size_t filled = total == 0 ? bar : static_cast<size_t>(done * bar / std::max<uint64_t>(total, 1));
    filled = std::min(filled, bar);
    line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
  }
  return line + tail;
}

ProgressReporter::ProgressReporter(MonotonicClock* clock, FILE* stream, size_t width,
                                   uint64_t retried_before)
    : clock_(clock), stream_(stream), width_(width), retried_now_(retried_before) {}

void ProgressReporter::Begin(const std::string& name, uint64_t total) {
  name_ = name;
  total_ = total;
  done_ = 0;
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
  }
  retried_total_ += retried_now_ - std::min(retried_now_, retried_at_begin_);
  if (stream_ && drawn_) {
    // Clear the bar: what follows is a note or the next item's bar.
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
  }
  drawn_ = false;
}

void ProgressReporter::Draw(bool force) {
  if (stream_ == nullptr) return;
  int64_t now = clock_->NowMicros();
  // A few redraws a second are enough to read and cheap on a slow terminal.
  if (!force && drawn_us_ >= 0 && now - drawn_us_ < 200'000 && done_ < total_) return;
  drawn_us_ = now;
  std::string line = FormatProgress(name_, done_, total_, now - started_us_,
                                    retried_now_ - std::min(retried_now_, retried_at_begin_),
                                    width_ > 1 ? width_ - 1 : width_);
  std::fprintf(stream_, "\r%s\033[K", line.c_str());
  std::fflush(stream_);
  drawn_ = true;
}

int ConnectWs(WsSession& s) {
  WsResult r = Connect(*s.ws);
  if (!r.ok()) {
    std::fprintf(s.err, "glimbrel-ws: cannot set up the link: %s\n",
                 s.ws->gone ? "serial line has gone away" : r.message.c_str());
    return kWsExitFailed;
  }
  int index = s.ws->agreed_index;
  std::string baud = index >= 0 && index < kSpeedCount ? std::to_string(BaudRate[index]) : "?";
  Note(s, std::string(s.ws->resumed ? "found Glimbrel already serving at "
                                    : "link set up at ") +
              baud + " baud (speed index " + std::to_string(index) + ")");
  return kWsExitOk;
}

int RunWsCommand(WsSession& s, const WsCommand& c) {
  if (s.quit_sent && c.kind != WsCommandKind::kHelp) {
    return Fail(s, c, "Glimbrel has quit; nothing more can be done on this link");
  }
  if (s.relink && c.kind != WsCommandKind::kHelp) {
    if (ConnectWs(s) != kWsExitOk) return kWsExitFailed;
    s.relink = false;
  }
  switch (c.kind) {
    case WsCommandKind::kLs: {
      std::vector<std::string> lines;
      WsResult r = ListRemoteDirectory(*s.ws, &lines);
      for (const std::string& line : lines) {
        std::fprintf(s.out, "%s\n", Trimmed(Latin1ToUtf8(line)).c_str());
      }
      if (!r.ok()) return FailWith(s, c, r);
      return kWsExitOk;
    }
    case WsCommandKind::kCd:
      return RunCd(s, c, c.args[0]);
    case WsCommandKind::kPwd:
      return RunCd(s, c, ".");
    case WsCommandKind::kGet:
      return RunGet(s, c);
    case WsCommandKind::kPut:
      return RunPut(s, c);
    case WsCommandKind::kMkdir:
      return RunNamed(s, c, MakeRemoteDirectory);
    case WsCommandKind::kRmdir:
      return RunNamed(s, c, RemoveRemoteDirectory);
    case WsCommandKind::kRm:
      return RunNamed(s, c, DeleteRemoteFile);
    case WsCommandKind::kQuit: {
      WsResult r = QuitRemote(*s.ws);
      if (!r.ok()) return FailWith(s, c, r);
      s.quit_sent = true;
      Note(s, "Glimbrel has quit");
      return kWsExitOk;
    }
    case WsCommandKind::kHelp:
      if (c.args.empty()) {
        std::fputs(WsCommandHelpText(), s.out);
      } else {
        const CommandSpec* spec = FindCommand(c.args[0]);
        std::fprintf(s.out, "usage: %s\n  %s\n", spec->usage,
                     IndentFollowingLines(spec->summary, 2).c_str());
      }
      return kWsExitOk;
  }
  return kWsExitFailed;
}
