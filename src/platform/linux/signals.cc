#include "platform/signals.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/break_signal.h"
#include "platform/linux/write_all.h"

namespace {

// A handler with no further signal blocked while it runs.
struct sigaction ActionOf(void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  return action;
}

void OnBreakSignal(int) { NoteBreakFromSignal(); }

void OnWriteErrorSignal(int) {
  // Nothing to do: the interrupted call returns its error to its caller.
}

void OnContinued(int) { WakeFromSignal(); }

// The terminal's handlers: everything they touch is set up in advance, and
// they use only async-signal-safe calls (write, poll, sigaction, raise): a
// crash may come in the middle of anything.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGSYS, SIGQUIT};
constexpr int kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
struct sigaction previous_crash_actions[kCrashSignalCount];
bool terminal_handlers_installed = false;
char terminal_restore[512];
size_t terminal_restore_length = 0;
int terminal_restore_fd = -1;
volatile sig_atomic_t terminal_restore_armed = 0;
volatile sig_atomic_t screen_resized = 0;
volatile sig_atomic_t screen_lost = 0;

void WriteRestore() {
  WriteAllOrGiveUp(terminal_restore_fd, terminal_restore, terminal_restore_length);
}

void OnCrash(int signal_number) {
  if (terminal_restore_armed) {
    terminal_restore_armed = 0;
    WriteRestore();
  }
  // Back to what was there before us (the default action outside of
  // sanitizer builds), then let the signal do its work.
  for (int i = 0; i < kCrashSignalCount; ++i) {
    if (kCrashSignals[i] != signal_number) continue;
    struct sigaction action = previous_crash_actions[i];
    if (action.sa_handler == SIG_IGN) action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
  }
  raise(signal_number);
}

void OnResize(int) {
  screen_resized = 1;
  WakeFromSignal();
}

// A stop (Ctrl-Z, or a read from the background): the user's screen back
// while stopped, ours again after.
void OnStop(int signal_number) {
  int saved_errno = errno;
  const bool was_armed = terminal_restore_armed != 0;
  if (was_armed) {
    terminal_restore_armed = 0;
    WriteRestore();
  }
  const struct sigaction stop = ActionOf(SIG_DFL, 0);
  struct sigaction ours;
  sigaction(signal_number, &stop, &ours);
  raise(signal_number);  // stops here (SA_NODEFER) until continued
  sigaction(signal_number, &ours, nullptr);
  if (was_armed) {
    screen_lost = 1;
    terminal_restore_armed = 1;
    WakeFromSignal();
  }
  errno = saved_errno;
}

}  // namespace

void CatchBreakSignals() {
  // Restarted calls are fine: every wait watches the break pipe anyway.
  const struct sigaction action = ActionOf(OnBreakSignal, SA_RESTART);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // Started by nohup, or in the background by a shell without job
    // control: the hang-up and Ctrl-C stay ignored, as the user asked.
    struct sigaction previous;
    if (signal_number != SIGTERM && sigaction(signal_number, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_IGN)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void EndAsSignalWould(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void CatchWriteErrorSignals() {
  const struct sigaction action = ActionOf(OnWriteErrorSignal, SA_RESTART);
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGXFSZ, &action, nullptr);
}

void WakeOnContinue() {
  static bool installed = false;
  if (installed) return;
  const struct sigaction action = ActionOf(OnContinued, SA_RESTART);
  sigaction(SIGCONT, &action, nullptr);
  installed = true;
}

void CatchTerminalSignals() {
  if (terminal_handlers_installed) return;
  terminal_handlers_installed = true;
  const struct sigaction crash = ActionOf(OnCrash, SA_NODEFER);
  for (int i = 0; i < kCrashSignalCount; ++i)
    sigaction(kCrashSignals[i], &crash, &previous_crash_actions[i]);

  const struct sigaction resize = ActionOf(OnResize, SA_RESTART);
  sigaction(SIGWINCH, &resize, nullptr);

  for (int signal_number : {SIGTSTP, SIGTTIN}) {
    struct sigaction previous_stop;
    if (sigaction(signal_number, nullptr, &previous_stop) != 0 ||
        previous_stop.sa_handler == SIG_IGN)
      continue;
    const struct sigaction stop = ActionOf(OnStop, SA_RESTART | SA_NODEFER);
    sigaction(signal_number, &stop, nullptr);
  }
}

void SetTerminalRestore(int fd, const char* bytes, size_t n) {
  terminal_restore_length = std::min(n, sizeof terminal_restore);
  std::memcpy(terminal_restore, bytes, terminal_restore_length);
  terminal_restore_fd = fd;
}

void ArmTerminalRestore() { terminal_restore_armed = 1; }

void DisarmTerminalRestore() {
  terminal_restore_armed = 0;
  screen_lost = 0;
}

TerminalSignalNews TakeTerminalSignalNews() {
  TerminalSignalNews news;
  news.screen_lost = screen_lost != 0;
  news.resized = screen_resized != 0;
  if (news.screen_lost || news.resized) {
    screen_lost = 0;
    screen_resized = 0;
  }
  return news;
}
