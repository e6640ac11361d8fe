// glimbrel-ws: options, the serial device, the link set-up, then the commands
// given or an interactive shell.
#include <editline/readline.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/serial_line_factory.h"
#include "workstation/completion.h"
#include "workstation/far_end_text.h"
#include "workstation/local_files.h"
#include "workstation/session.h"

namespace {

constexpr int kHistoryLines = 1000;

// Ctrl-C, SIGTERM, SIGHUP: no half-written file stays behind, and the
// terminal is left on a fresh line. Glimbrel's own wait runs out; a later
// run finds it still serving.
[[noreturn]] void EndOnBreak() {
  AbortUnfinishedFiles();
  std::fputs("\nglimbrel-ws: interrupted\n", stderr);
  _exit(kWsExitInterrupted);
}

// In the shell Ctrl-C only stops the command running: the handler counts it
// and wakes the waits, which then see it through the session.
volatile sig_atomic_t interrupts = 0;

void OnShellInterrupt(int) {
  interrupts = interrupts + 1;
  WakeFromSignal();
}

void CatchInterruptsInTheShell() {
  struct sigaction action = {};
  action.sa_handler = OnShellInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

// libedit draws the prompt while the terminal is still in its ordinary
// line mode and only then switches to its own: a Ctrl-D typed as soon as the
// prompt shows is taken by the line discipline as an end of file, and reaches
// the editor as a NUL, lost. Called by readline() once it has noted the
// terminal's own modes (it puts those back after the line), this takes the
// terminal out of line mode first, so every byte typed at the prompt is kept
// as it was typed for the editor; it echoes them itself.
int LeaveLineModeBeforeThePrompt() {
  termios modes;
  if (tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ICANON) != 0) {
    modes.c_lflag &= ~(ICANON | ECHO);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);  // never a flush: typed-ahead input stays
  }
  return 0;
}

// libedit reads each key through this, so that a Ctrl-C at the prompt is
// seen whenever it comes. One that comes just before libedit waits for a
// key (while it draws the prompt) would otherwise go unseen by a bare
// read(), which waits on past it, with the keys typed before it dropped by
// the line discipline: the shell hung until the next line, then dropped
// that line for the old Ctrl-C. The handler's wake ends the wait here, and
// the end of input ends the line, which the shell then drops.
int ReadKeyAtThePrompt(FILE*) {
  for (;;) {
    if (interrupts > 0) return EOF;
    const int ready = PollServingBreak(STDIN_FILENO, POLLIN, -1);
    if (ready < 0) return EOF;
    if (ready == 0) continue;  // woken by a signal: look at the count again
    unsigned char key;
    const ssize_t n = read(STDIN_FILENO, &key, 1);
    if (n == 1) return key;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return EOF;
  }
}

size_t TerminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

// Runs the commands of one line; kWsExitUsage for a line that does not parse.
// The status is that of the last command run (exit keeps the one before it).
int RunLine(WsSession& session, const std::string& line, bool stop_on_failure,
            int status_before) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  if (!SplitCommandLine(line, &commands, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kWsExitUsage;
  }
  int status = status_before;
  for (const auto& words : commands) {
    WsCommand command;
    if (!ParseWsCommand(words, &command, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kWsExitUsage;
    }
    int rc = RunWsCommand(session, command);
    if (command.kind != WsCommandKind::kExit) status = rc;
    if (session.leave || session.ws->stopped) break;
    if (rc != kWsExitOk && stop_on_failure) break;
  }
  return status;
}

int RunBatch(WsSession& session) {
  std::string line;
  while (!session.leave && std::getline(std::cin, line)) {
    int rc = RunLine(session, line, true, kWsExitOk);
    if (rc != kWsExitOk) return rc;
  }
  return kWsExitOk;
}

// The history file: $XDG_STATE_HOME/glimbrel-ws/history, by default under
// ~/.local/state. Empty when there is no home to keep it in.
std::string HistoryPath() {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return "";
  }
  // Each level made as needed, private to the user.
  std::string dir = base + "/glimbrel-ws";
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) {
    mkdir(dir.substr(0, at).c_str(), 0700);
  }
  mkdir(dir.c_str(), 0700);
  return dir + "/history";
}

void SaveHistory(const std::string& path) {
  if (path.empty()) return;
  if (write_history(path.c_str()) != 0) {
    std::fprintf(stderr, "glimbrel-ws: cannot keep the history in %s\n", path.c_str());
    return;
  }
  chmod(path.c_str(), 0600);
}

// Tab completion: the session whose listing names the remote names.
WsSession* completing = nullptr;
std::vector<std::string> completions;

char* NextCompletion(const char*, int state) {
  static size_t next = 0;
  if (state == 0) next = 0;
  if (next >= completions.size()) return nullptr;
  return strdup(completions[next++].c_str());
}

char** Complete(const char* text, int start, int) {
  const std::string line = rl_line_buffer != nullptr ? rl_line_buffer : "";
  const CompletionKind kind = CompletionKindAt(line, static_cast<size_t>(std::max(start, 0)));
  if (kind == CompletionKind::kLocalName) return nullptr;  // the editor's file names
  rl_attempted_completion_over = 1;
  completions.clear();
  if (kind == CompletionKind::kCommand) {
    completions = CompleteCommand(text);
  } else if (kind != CompletionKind::kNothing && completing != nullptr &&
             !completing->quit_sent) {
    std::string dir;
    std::vector<ListingEntry> entries;
    if (Utf8ToLatin1(RemoteDirOfPrefix(text), &dir) &&
        ListRemoteEntries(*completing, dir, &entries).ok()) {
      completions =
          CompleteRemoteName(text, kind == CompletionKind::kRemoteDir, entries);
    }
    if (completing->ws->stopped) {
      // Ctrl-C cut the listing short: the next command finds Glimbrel again.
      completing->ws->stopped = false;
      completing->ws->after_failure = true;
      interrupts = 0;
    }
  }
  if (completions.empty()) return nullptr;
  // A directory goes on with its names, not with a blank.
  rl_completion_append_character =
      completions.size() == 1 && completions[0].back() == '\\' ? '\0' : ' ';
  return rl_completion_matches(text, NextCompletion);
}

// After a command was interrupted: Glimbrel may still be in the middle of
// its exchange. Silence lets its waits run out; the line counts down the
// time that can take at most, and a second Ctrl-C ends the shell.
void WaitOutInterruptedExchange(WsSession& session) {
  Workstation& ws = *session.ws;
  ws.stopped = false;
  interrupts = 0;
  // Glimbrel is done once the line has been quiet for two of its waits. The
  // longest it can take: a block it sends goes out once more after each
  // silent wait until its attempts are spent, then its next wait runs out.
  // A resend does not put that end off, so the count never goes back.
  const int64_t quiet = 2 * ReplyWaitMicros(ws, kMaxBlock + 2);
  // One attempt: the frame, then the wait for its answer (Glimbrel counts
  // it in ticks of 55 ms, one more at most).
  const int64_t attempt = int64_t{std::max(ws.settings.timeout_seconds, 1)} * 1'000'000 +
                          (kMaxBlock + 3) * CharMicros(ws) + 100'000;
  const int64_t start = ws.clock->NowMicros();
  const int64_t at_most = start + (BlockAttempts(ws) - 1) * attempt + quiet;
  const int64_t give_up = start + 120'000'000;
  int64_t last_byte = start;
  ws.keep_waiting = [] {
    if (interrupts > 0) EndOnBreak();
    return true;
  };
  const bool live = isatty(STDERR_FILENO) != 0;
  const char* const kWaiting = "waiting for Glimbrel to give up the interrupted exchange";
  const char* const kAgain = "(Ctrl-C again ends glimbrel-ws)";
  if (!live) std::fprintf(stderr, "%s %s\n", kWaiting, kAgain);
  int64_t shown = -1;
  for (;;) {
    const int64_t now = ws.clock->NowMicros();
    const int64_t left = last_byte + quiet - now;
    if (left <= 0 || now >= give_up || ws.gone) break;
    const int64_t seconds = std::max<int64_t>((at_most - now + 999'999) / 1'000'000, 0);
    if (live && seconds != shown) {
      shown = seconds;
      if (seconds > 0) {
        std::fprintf(stderr, "\r\033[K%s: at most %llds %s", kWaiting,
                     static_cast<long long>(seconds), kAgain);
      } else {
        // Glimbrel's waits are longer than this run's --timeout says.
        std::fprintf(stderr, "\r\033[K%s: longer than expected %s", kWaiting, kAgain);
      }
      std::fflush(stderr);
    }
    uint8_t b;
    const int64_t step = std::min<int64_t>(left, live ? 250'000 : 1'000'000);
    if (ReadByteWithin(ws, &b, step)) last_byte = ws.clock->NowMicros();
  }
  if (live) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  ws.after_failure = true;
  WatchForInterrupt(session);
}

int RunShell(WsSession& session) {
  std::fputs("Type help for the commands; exit, bye, quit or Ctrl-D leave and keep Glimbrel\n"
             "serving, shutdown ends it. Ctrl-C stops a command.\n",
             stdout);
  const std::string history = HistoryPath();
  stifle_history(kHistoryLines);
  if (!history.empty()) read_history(history.c_str());
  static char word_breaks[] = " \t\n\"';";
  rl_completer_word_break_characters = word_breaks;
  rl_basic_word_break_characters = word_breaks;
  rl_attempted_completion_function = Complete;
  rl_pre_input_hook = LeaveLineModeBeforeThePrompt;
  rl_getc_function = ReadKeyAtThePrompt;
  completing = &session;

  CatchInterruptsInTheShell();
  session.interrupted = [] { return interrupts > 0; };
  WatchForInterrupt(session);
  int status = kWsExitOk;
  while (!session.leave) {
    std::fflush(stdout);
    interrupts = 0;
    char* typed = readline("glimbrel-ws> ");
    ServicePendingBreak();
    if (interrupts > 0) {
      // Ctrl-C at the prompt drops the line typed so far.
      std::free(typed);
      std::fputc('\n', stdout);
      continue;
    }
    if (typed == nullptr) {
      std::fputc('\n', stdout);
      break;
    }
    std::string line = typed;
    std::free(typed);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    add_history(line.c_str());
    session.progress_width = TerminalWidth(STDERR_FILENO);
    // Each command reports its own failure; the shell goes on.
    status = RunLine(session, line, false, status);
    if (session.ws->stopped && !session.relink) {
      WaitOutInterruptedExchange(session);
      status = kWsExitInterrupted;
    } else if (interrupts > 0) {
      status = kWsExitInterrupted;  // a local program was stopped
    }
    session.ws->stopped = false;
  }
  SaveHistory(history);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Listings and notes keep their order when both go to one file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  WsOptions options;
  std::string error;
  if (!ParseWsOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "glimbrel-ws: %s (try --help)\n", error.c_str());
    return kWsExitUsage;
  }
  if (options.help) {
    std::fputs(WsHelpText(), stdout);
    return kWsExitOk;
  }
  if (options.version) {
    std::fputs(WsVersionText(), stdout);
    return kWsExitOk;
  }
  // The commands given are all checked before the line is touched.
  std::vector<WsCommand> commands;
  for (const auto& words : GroupCommandWords(options.command_words)) {
    WsCommand command;
    if (!ParseWsCommand(words, &command, &error)) {
      std::fprintf(stderr, "glimbrel-ws: %s\n", error.c_str());
      return kWsExitUsage;
    }
    commands.push_back(command);
  }

  // Help needs no link.
  bool only_help = !commands.empty();
  for (const WsCommand& command : commands) only_help &= command.kind == WsCommandKind::kHelp;
  if (only_help) {
    WsSession offline;
    for (const WsCommand& command : commands) RunWsCommand(offline, command);
    return kWsExitOk;
  }

  InstallBreakSignals();
  SetBreakAction(EndOnBreak);
  std::unique_ptr<SerialLine> line = OpenSerialLine(options.line, "--line", nullptr, &error).line;
  if (line == nullptr) {
    std::fprintf(stderr, "glimbrel-ws: %s\n", error.c_str());
    return kWsExitFailed;
  }

  Workstation ws;
  ws.line = line.get();
  ws.clock = &SystemClock();
  ws.settings = options.settings;
  if (options.verbose) {
    ws.trace = [](const std::string& text) {
      std::fprintf(stderr, "glimbrel-ws: %s\n", TerminalSafe(text).c_str());
    };
  }
  WsSession session;
  session.ws = &ws;
  session.quiet = options.quiet;
  session.device = options.line;
  session.asked = options.given;
  session.wait_seconds = options.wait_seconds;
  session.on_terminal = isatty(STDERR_FILENO) != 0;
  session.progress = !options.quiet && session.on_terminal;
  session.progress_width = TerminalWidth(STDERR_FILENO);
  session.width = [] { return TerminalWidth(STDERR_FILENO); };

  if (ConnectWs(session) != kWsExitOk) return kWsExitFailed;
  if (!commands.empty()) {
    for (const WsCommand& command : commands) {
      if (RunWsCommand(session, command) != kWsExitOk) return kWsExitFailed;
      if (session.leave) break;
    }
    return kWsExitOk;
  }
  if (!isatty(STDIN_FILENO)) return RunBatch(session);
  return RunShell(session);
}
