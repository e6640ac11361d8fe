// Glimbrel started with & from an interactive shell, as a user does: it
// waits, unstopped and without touching the screen, until fg brings it to
// the foreground; a break ends it wherever it waits.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 30000;
constexpr char kEnterAlternate[] = "\x1b[?1049h";
constexpr char kPrompt[] = "Press Return Key To Begin:";
constexpr char kBreakMessage[] = "Glimbrel: User Break Encountered... Quitting";
constexpr char kBackgroundNote[] =
    "glimbrel: in the background: waiting to be brought to the foreground (fg)";

// The process state letter from /proc (T: stopped), or 0 when it is gone.
char StateOf(pid_t pid) {
  std::string stat;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

bool Ended(pid_t pid) {
  const char state = StateOf(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// A job of the shell's, in a process group of its own: the shell's group
// kill does not reach it, so it is killed here whatever the test's outcome.
struct Job {
  pid_t pid = -1;
  ~Job() {
    if (pid > 0 && !Ended(pid)) kill(pid, SIGKILL);
  }
};

enum class Ending { kTermInTheBackground, kFgThenCtrlC, kFgThenTermAtThePrompt };

struct BackgroundCase {
  const char* name;
  Ending ending;
};

void PrintTo(const BackgroundCase& c, std::ostream* out) { *out << c.name; }

class BackgroundStart : public testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundStart, WaitsUnstoppedForTheForegroundAndABreakEndsIt) {
  const BackgroundCase& c = GetParam();
  ScopedTempDir dir;
  // The device: a pty whose other end the test holds.
  const int device = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(device, 0);
  char name[128];
  ASSERT_EQ(grantpt(device) | unlockpt(device) | ptsname_r(device, name, sizeof name), 0);

  SpawnOptions spawn;
  spawn.on_pty = true;
  spawn.env = {"TERM=xterm", "PS1=$ ", "HISTFILE=/dev/null"};
  std::string error;
  auto shell = Process::Start({"/bin/bash", "--norc", "--noprofile", "-i"}, spawn, &error);
  ASSERT_NE(shell, nullptr) << error;
  Job job;
  ASSERT_TRUE(shell->Send(BuiltProgram("glimbrel") + " --com2=" + name + " --drive=C:" +
                          dir.path() + " &\n" + "echo job=$((0))-$!\n"));
  const size_t at = shell->WaitForOutput("job=0-", kLimitMs);
  ASSERT_NE(at, std::string::npos) << shell->Output();
  ASSERT_NE(shell->WaitForOutput("\r", kLimitMs, at), std::string::npos);
  job.pid = static_cast<pid_t>(std::atoi(shell->Output().c_str() + at));
  ASSERT_GT(job.pid, 0) << shell->Output();
  ASSERT_NE(shell->WaitForOutput(kBackgroundNote, kLimitMs), std::string::npos)
      << shell->Output();

  // The user goes on at the shell: Glimbrel neither reads that nor stops.
  size_t mark = shell->OutputSize();
  // (What the shell prints differs from what was typed, echoed before it.)
  ASSERT_TRUE(shell->Send("echo still-at-the-$((1+1))-shell\n"));
  ASSERT_NE(shell->WaitForOutput("still-at-the-2-shell", kLimitMs, mark), std::string::npos)
      << shell->Output();
  usleep(500000);
  EXPECT_NE(StateOf(job.pid), 'T') << "stopped in the background";
  EXPECT_FALSE(Ended(job.pid));
  EXPECT_EQ(shell->Output().find(kEnterAlternate), std::string::npos)
      << "drew its screen over the shell's";

  mark = shell->OutputSize();
  if (c.ending == Ending::kTermInTheBackground) {
    ASSERT_TRUE(shell->Send("kill -TERM " + std::to_string(job.pid) + "\n"));
  } else {
    ASSERT_TRUE(shell->Send("fg\n"));
    const size_t screen = shell->WaitForOutput(kEnterAlternate, kLimitMs, mark);
    ASSERT_NE(screen, std::string::npos) << shell->Output().substr(mark);
    ASSERT_NE(shell->WaitForOutput(kPrompt, kLimitMs, screen), std::string::npos);
    if (c.ending == Ending::kFgThenCtrlC) {
      ASSERT_TRUE(shell->Send("\x03"));
    } else {
      ASSERT_EQ(kill(job.pid, SIGTERM), 0);
    }
  }
  ASSERT_NE(shell->WaitForOutput(kBreakMessage, kLimitMs, mark), std::string::npos)
      << shell->Output().substr(mark);
  // The shell reaps it; then it is gone.
  ASSERT_TRUE(shell->Send("wait\necho shell-$((1+1))-again\n"));
  ASSERT_NE(shell->WaitForOutput("shell-2-again", kLimitMs, mark), std::string::npos)
      << shell->Output().substr(mark);
  EXPECT_TRUE(Ended(job.pid));
  ASSERT_TRUE(shell->Send("exit\n"));
  EXPECT_TRUE(shell->Wait(kLimitMs));
  close(device);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, BackgroundStart,
    testing::Values(BackgroundCase{"SigtermWhileInTheBackground", Ending::kTermInTheBackground},
                    BackgroundCase{"FgThenCtrlCAtThePrompt", Ending::kFgThenCtrlC},
                    BackgroundCase{"FgThenSigtermAtThePrompt", Ending::kFgThenTermAtThePrompt}),
    [](const testing::TestParamInfo<BackgroundCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace e2e
