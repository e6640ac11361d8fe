// glimbrel-ws: options, the serial device, the link set-up, then the commands
// given or an interactive shell.
#include <editline/readline.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/serial_line_factory.h"
#include "workstation/local_files.h"
#include "workstation/ws_tool.h"

namespace {

// Ctrl-C, SIGTERM, SIGHUP: no half-written file stays behind, and the
// terminal is left on a fresh line. Glimbrel's own wait runs out; a later
// run finds it still serving.
[[noreturn]] void EndOnBreak() {
  AbortUnfinishedFiles();
  std::fputs("\nglimbrel-ws: interrupted\n", stderr);
  _exit(130);
}

size_t TerminalWidth(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

// Runs the commands of one line; kWsExitUsage for a line that does not parse.
int RunLine(WsSession& session, const std::string& line, bool stop_on_failure) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  if (!SplitCommandLine(line, &commands, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kWsExitUsage;
  }
  int status = kWsExitOk;
  for (const auto& words : commands) {
    WsCommand command;
    if (!ParseWsCommand(words, &command, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return kWsExitUsage;
    }
    int rc = RunWsCommand(session, command);
    if (rc != kWsExitOk) {
      status = rc;
      if (stop_on_failure) return status;
    }
    if (session.quit_sent) break;
  }
  return status;
}

int RunBatch(WsSession& session) {
  std::string line;
  while (!session.quit_sent && std::getline(std::cin, line)) {
    int rc = RunLine(session, line, true);
    if (rc != kWsExitOk) return rc;
  }
  return kWsExitOk;
}

int RunShell(WsSession& session) {
  std::fputs("Type help for the commands, quit to end Glimbrel, Ctrl-D to leave.\n",
             stdout);
  int status = kWsExitOk;
  while (!session.quit_sent) {
    std::fflush(stdout);
    char* typed = readline("glimbrel-ws> ");
    // readline gives up on a signal too: a break ends the run here.
    ServicePendingBreak();
    if (typed == nullptr) {
      std::fputc('\n', stdout);
      break;
    }
    std::string line = typed;
    std::free(typed);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    add_history(line.c_str());
    // Each command reports its own failure; the shell goes on.
    int rc = RunLine(session, line, false);
    if (rc != kWsExitOk) status = kWsExitFailed;
    session.progress_width = TerminalWidth(STDERR_FILENO);
  }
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
  ws.connect_timeout_us = int64_t{options.wait_seconds} * 1'000'000;
  if (options.verbose) {
    ws.trace = [](const std::string& text) {
      std::fprintf(stderr, "glimbrel-ws: %s\n", text.c_str());
    };
  }
  WsSession session;
  session.ws = &ws;
  session.quiet = options.quiet;
  session.progress = !options.quiet && isatty(STDERR_FILENO);
  session.progress_width = TerminalWidth(STDERR_FILENO);

  if (ConnectWs(session) != kWsExitOk) return kWsExitFailed;
  if (!commands.empty()) {
    for (const WsCommand& command : commands) {
      if (RunWsCommand(session, command) != kWsExitOk) return kWsExitFailed;
      if (session.quit_sent) break;
    }
    return kWsExitOk;
  }
  if (!isatty(STDIN_FILENO)) return RunBatch(session);
  return RunShell(session);
}
