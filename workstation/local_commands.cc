// The commands on this machine's side: lcd, lls, lpwd and !COMMAND. The
// programs they start run in the foreground with the terminal, so Ctrl-C
// reaches them and leaves glimbrel-ws at its prompt.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "workstation/session.h"

extern char** environ;

namespace {

// Runs |argv| and waits for it. Its exit status, or 128 + the signal that
// ended it; -1 with |error| when it could not be started.
int RunProgram(const std::vector<std::string>& argv, std::string* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    execvp(args[0], args.data());
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = std::string("lost ") + argv[0] + ": " + std::strerror(errno);
      return -1;
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? home : "/";
}

int RunChild(WsSession& s, const WsCommand& c, const std::vector<std::string>& argv,
             bool tell_status) {
  std::string error;
  const int status = RunProgram(argv, &error);
  if (status < 0) return ReportFailure(s, c, error);
  if (status == 0) return kWsExitOk;
  // ls says what went wrong itself; a shell command's status is news.
  if (tell_status) return ReportFailure(s, c, "exited with status " + std::to_string(status));
  return kWsExitFailed;
}

}  // namespace

int RunLocalCommand(WsSession& s, const WsCommand& c) {
  switch (c.kind) {
    case WsCommandKind::kLcd: {
      std::string dir = c.args.empty() ? HomeDirectory() : c.args[0];
      if (dir == "~" || dir.rfind("~/", 0) == 0) dir = HomeDirectory() + dir.substr(1);
      if (chdir(dir.c_str()) != 0) {
        return ReportFailure(s, c, "cannot change to " + dir + ": " + std::strerror(errno));
      }
      return kWsExitOk;
    }
    case WsCommandKind::kLpwd: {
      std::vector<char> buffer(4096);
      if (getcwd(buffer.data(), buffer.size()) == nullptr) {
        return ReportFailure(s, c, std::string("cannot tell: ") + std::strerror(errno));
      }
      std::fprintf(s.out, "%s\n", buffer.data());
      return kWsExitOk;
    }
    case WsCommandKind::kLls: {
      // As sftp does: through the shell, whose patterns and quotes the
      // arguments use (typed in the shell, they come as one text).
      std::string command = "ls";
      for (const std::string& a : c.args) command += " " + a;
      std::fflush(s.out);
      return RunChild(s, c, {"/bin/sh", "-c", command}, false);
    }
    case WsCommandKind::kLocalShell: {
      if (c.args.empty()) {
        const char* shell = std::getenv("SHELL");
        return RunChild(s, c, {shell != nullptr && *shell != '\0' ? shell : "/bin/sh"}, true);
      }
      return RunChild(s, c, {"/bin/sh", "-c", c.args[0]}, true);
    }
    default:
      return kWsExitFailed;
  }
}
