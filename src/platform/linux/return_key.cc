#include "platform/return_key.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/break_signal.h"
#include "platform/signals.h"

namespace {

// Started with & (or put there with Ctrl-Z and bg): the terminal belongs to
// the shell, and a read of it would stop the program (SIGTTIN).
bool InBackgroundOn(int fd) {
  if (!isatty(fd)) return false;
  const pid_t foreground = tcgetpgrp(fd);
  return foreground > 0 && foreground != getpgrp();
}

}  // namespace

void WaitUntilInForeground(int fd) {
  if (!InBackgroundOn(fd)) return;
  // A shell's fg may continue the program (SIGCONT), which ends the wait at
  // once; a look every half second notices it otherwise.
  WakeOnContinue();
  // Said once; not where output from the background would stop us (TOSTOP).
  struct termios modes;
  if (tcgetattr(fd, &modes) == 0 && (modes.c_lflag & TOSTOP) == 0)
    std::fputs("glimbrel: in the background: waiting to be brought to the foreground (fg)\n",
               stderr);
  while (InBackgroundOn(fd)) PollServingBreak(-1, 0, 500000);
}

void WaitForReturnKey(int fd) {
  for (;;) {
    WaitUntilInForeground(fd);
    const int revents = PollServingBreak(fd, POLLIN, -1);
    if (revents < 0) return;
    if (revents == 0 || InBackgroundOn(fd)) continue;
    // Only what is there is read: a read that waited would be restarted
    // after a signal and hold off a break until Return. (A terminal counts
    // whole lines; end of input or an error has POLLHUP or POLLERR.)
    int waiting = 0;
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && ioctl(fd, FIONREAD, &waiting) == 0 &&
        waiting == 0)
      continue;
    char line[256];
    ssize_t got = read(fd, line, sizeof line);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input (a service started with </dev/null) counts as Return.
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i)
      if (line[i] == '\n' || line[i] == '\r') return;
  }
}

bool TerminalEchoesInput() {
  struct termios modes;
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetattr(STDIN_FILENO, &modes) == 0 &&
         (modes.c_lflag & ECHO) != 0;
}
