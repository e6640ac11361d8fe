#include "platform/break_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "platform/signals.h"

namespace {

// Both ends are non-blocking: the handler must never block on a full pipe,
// and draining must never block on an empty one.
int pipe_read_fd = -1;
int pipe_write_fd = -1;
volatile sig_atomic_t break_pending = 0;
volatile sig_atomic_t wake_pending = 0;
void (*break_action)() = nullptr;
void (*wake_action)() = nullptr;
void (*device_lost_action)(const char* why) = nullptr;

void WritePipeByte() {
  if (pipe_write_fd >= 0) {
    const char byte = 'B';
    // A full pipe already says "something pending"; the result does not matter.
    ssize_t ignored = write(pipe_write_fd, &byte, 1);
    (void)ignored;
  }
}

void DrainPipe() {
  char bytes[64];
  while (read(pipe_read_fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

void InstallBreakSignals() {
  if (pipe_read_fd < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipe_read_fd = fds[0];
    pipe_write_fd = fds[1];
  }
  CatchBreakSignals();
}

int BreakSignalFd() { return pipe_read_fd; }

bool BreakPending() { return break_pending != 0; }

void SetBreakAction(void (*action)()) { break_action = action; }

void SetWakeAction(void (*action)()) { wake_action = action; }

void SetDeviceLostAction(void (*action)(const char* why)) { device_lost_action = action; }

void EndOnDeviceLost(const char* why) {
  if (device_lost_action != nullptr) device_lost_action(why);
  _exit(1);
}

void NoteBreakFromSignal() {
  int saved_errno = errno;
  break_pending = 1;
  WritePipeByte();
  errno = saved_errno;
}

void WakeFromSignal() {
  int saved_errno = errno;
  wake_pending = 1;
  WritePipeByte();
  errno = saved_errno;
}

void ServicePendingBreak() {
  // Drained first, flags read after: a signal in between leaves its byte
  // for the next wait, and a readable pipe never makes a wait spin.
  if (pipe_read_fd >= 0) DrainPipe();
  if (break_pending != 0) {
    break_pending = 0;
    if (break_action != nullptr) {
      break_action();
    } else {
      // Nobody asked to handle breaks: end as the signal would have.
      EndAsSignalWould(SIGINT);
    }
  }
  if (wake_pending != 0) {
    wake_pending = 0;
    if (wake_action != nullptr) wake_action();
  }
}

int PollServingBreak(int fd, short events, int64_t timeout_us) {
  pollfd waits[2] = {{fd, events, 0}, {pipe_read_fd, POLLIN, 0}};
  timespec span{};
  if (timeout_us > 0)
    span = timespec{static_cast<time_t>(timeout_us / 1000000),
                    static_cast<long>((timeout_us % 1000000) * 1000)};
  // A negative descriptor is passed over by ppoll: either wait may be absent.
  const int ready = ppoll(waits, 2, timeout_us < 0 ? nullptr : &span, nullptr);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (waits[1].revents != 0) ServicePendingBreak();
  return waits[0].revents;
}
