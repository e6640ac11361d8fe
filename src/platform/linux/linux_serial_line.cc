#include "platform/linux/linux_serial_line.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "platform/break_signal.h"
#include "platform/clock.h"
#include "platform/linux/write_all.h"

namespace {

// How often a device that went away is looked for again.
constexpr int64_t kReopenIntervalUs = 500000;
int64_t NowUs() { return SystemClock().NowMicros(); }

speed_t TermiosSpeed(uint32_t baud) {
  switch (baud) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

// Flags that must read back exactly as set: a port keeps whatever the last
// program left, and tcsetattr succeeds when any one change took.
constexpr tcflag_t kInputFlags = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                 IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
constexpr tcflag_t kOutputFlags = OPOST;
constexpr tcflag_t kControlFlags = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS |
                                   HUPCL | CMSPAR;
constexpr tcflag_t kLocalFlags = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | NOFLSH |
                                 TOSTOP | XCASE | ECHOCTL | ECHOPRT | ECHOKE | PENDIN | EXTPROC;

// Raw 8N1 at |baud|: every byte passes unchanged, no flow control of either
// kind, no modem line consulted (CLOCAL) or dropped on close (no HUPCL).
bool ApplyLineSettings(int fd, uint32_t baud) {
  const speed_t speed = TermiosSpeed(baud);
  if (speed == B0) return false;
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  settings.c_iflag &= ~kInputFlags;
  settings.c_oflag &= ~kOutputFlags;
  settings.c_cflag &= ~kControlFlags;
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_lflag &= ~kLocalFlags;
  // Blocking reads would wait for one byte; the descriptor is non-blocking,
  // so an empty read says EAGAIN and a read of 0 can only mean hang-up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;

  termios check{};
  if (tcgetattr(fd, &check) != 0) return false;
  return (check.c_iflag & kInputFlags) == 0 && (check.c_oflag & kOutputFlags) == 0 &&
         (check.c_cflag & kControlFlags) == (CS8 | CREAD | CLOCAL) &&
         (check.c_lflag & kLocalFlags) == 0 && check.c_cc[VMIN] == 1 &&
         check.c_cc[VTIME] == 0 && cfgetospeed(&check) == speed &&
         cfgetispeed(&check) == speed;
}

// USB-serial adapters otherwise hold received bytes up to 16 ms, paid at
// every change of direction. Drivers without the setting (ptys) go on.
bool AskLowLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &serial) != 0) return false;
  serial_struct check{};
  if (ioctl(fd, TIOCGSERIAL, &check) != 0) return false;
  return (check.flags & ASYNC_LOW_LATENCY) != 0;
}

std::string NameOfUser(uid_t uid) {
  char buffer[4096];
  passwd entry, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string NameOfGroup(gid_t gid) {
  char buffer[4096];
  group entry, *found = nullptr;
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::string PermissionAdvice(const std::string& owner, const std::string& group, mode_t mode) {
  const std::string whose = "it belongs to " + owner + ", group " + group;
  // Where the group may read and write, joining it is the way in.
  if ((mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) && group != "root")
    return whose + ": add your user to the " + group + " group: sudo usermod -aG " + group +
           " $USER, then log in again";
  return whose + ", and only " + owner + " may open it";
}

std::unique_ptr<LinuxSerialLine> LinuxSerialLine::Open(const std::string& device,
                                                       const std::string& port_name,
                                                       std::string* error,
                                                       const DeviceFacts& facts) {
  std::unique_ptr<LinuxSerialLine> line(new LinuxSerialLine());
  line->device_ = device;
  line->port_name_ = port_name;
  line->facts_ = &facts;
  // Noted before the open, checked against the descriptor after it: the
  // identity is of the device actually had.
  line->identity_ = LookAtDevice(facts, device);
  std::string reason;
  line->fd_ = line->OpenDevice(&reason, line->identity_.present ? &line->identity_ : nullptr);
  if (line->fd_ < 0) {
    if (error != nullptr) *error = reason;
    return nullptr;
  }
  return line;
}

LinuxSerialLine::~LinuxSerialLine() {
  if (fd_ >= 0) {
    ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
}

int LinuxSerialLine::OpenDevice(std::string* error, const DeviceIdentity* expected) {
  const std::string where = device_ + " (" + port_name_ + ")";
  const std::string cannot_open = "cannot open " + where + ": ";
  const char* const in_use = "the device is in use by another program";
  // Each refusal is one line naming the device and the port; the device is
  // let go again.
  int fd = -1;
  auto refuse = [&](const std::string& message) {
    *error = message;
    if (fd >= 0) close(fd);
    return -1;
  };
  auto refuse_errno = [&](int reason) {
    if (reason == EBUSY) return refuse(cannot_open + in_use);
    struct stat st;
    if (reason == EACCES && stat(device_.c_str(), &st) == 0)
      return refuse(cannot_open + strerror(reason) + " (" +
                    PermissionAdvice(NameOfUser(st.st_uid), NameOfGroup(st.st_gid), st.st_mode) +
                    ")");
    return refuse(cannot_open + strerror(reason));
  };
  // What was judged is what is opened, never the path looked up again: the
  // node the path led to (not followed should it be a link by now), first
  // without opening it (O_PATH calls no driver, and a FIFO gets no writer),
  // and then, through that handle, for real only once it is the device
  // judged. Non-blocking, so that nothing can stall the open.
  const char* const not_serial = "not a serial device";
  const char* const changed = "the device changed while it was opened";
  const std::string& node = expected != nullptr ? expected->look.resolved : device_;
  const int handle =
      open(node.c_str(), O_PATH | O_CLOEXEC | (expected != nullptr ? O_NOFOLLOW : 0));
  if (handle < 0) return refuse_errno(errno);
  struct stat st {};
  if (fstat(handle, &st) != 0 || !S_ISCHR(st.st_mode)) {
    const bool was_device = expected != nullptr && expected->look.is_char_device;
    close(handle);
    if (S_ISDIR(st.st_mode)) return refuse(cannot_open + strerror(EISDIR));
    return refuse(cannot_open + (was_device ? changed : not_serial));
  }
  if (expected != nullptr &&
      (major(st.st_rdev) != expected->look.major || minor(st.st_rdev) != expected->look.minor)) {
    close(handle);
    return refuse(cannot_open + changed);
  }
  fd = open(("/proc/self/fd/" + std::to_string(handle)).c_str(),
            O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int open_errno = errno;
  close(handle);
  if (fd < 0) return refuse_errno(open_errno);
  if (!isatty(fd)) return refuse(cannot_open + not_serial);
  // flock keeps out a second copy even for root, who TIOCEXCL lets through.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int reason = errno;
    return refuse(cannot_open + (reason == EWOULDBLOCK ? in_use : strerror(reason)));
  }
  ioctl(fd, TIOCEXCL);
  if (!ApplyLineSettings(fd, baud_)) {
    ioctl(fd, TIOCNXCL);
    return refuse("cannot set up " + where + ": the driver did not take raw 8N1 at " +
                  std::to_string(baud_) + " baud");
  }
  // Unix 98 pty slaves have majors 136 to 143.
  is_pty_ = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  serial_struct serial{};
  has_latency_setting_ = ioctl(fd, TIOCGSERIAL, &serial) == 0;
  low_latency_ = AskLowLatency(fd);
  return fd;
}

void LinuxSerialLine::MarkGone() {
  if (fd_ < 0) return;
  // Closed at once: a descriptor held open makes a USB adapter come back
  // under another name.
  close(fd_);
  fd_ = -1;
  next_reopen_us_ = NowUs() + kReopenIntervalUs;
  told_why_.clear();
  if (!CanComeBack(identity_)) {
    // Its number is free now, and the next pty opened anywhere on the
    // machine may get it: whatever appears at this path is a stranger's.
    gone_for_good_ = device_ + " (" + port_name_ +
                     ") hung up and is gone for good: a pty never comes back under its own name";
    if (notice) {
      const std::string text =
          "SerialLine(): Device " + device_ + " Gone For Good, A Pty Never Comes Back\n";
      notice(text.c_str());
    }
    return;
  }
  if (notice) {
    const std::string text = "SerialLine(): Device " + device_ + " Gone, Waiting For It\n";
    notice(text.c_str());
  }
}

const char* LinuxSerialLine::GoneForGood() {
  return gone_for_good_.empty() ? nullptr : gone_for_good_.c_str();
}

bool LinuxSerialLine::TryComeBack() {
  const int64_t now = NowUs();
  if (now < next_reopen_us_) return false;
  next_reopen_us_ = now + kReopenIntervalUs;
  if (!gone_for_good_.empty()) return false;
  // Looked at afresh each time (a link is followed to wherever it points
  // now), and opened only when it is the device we had.
  const DeviceIdentity found = LookAtDevice(*facts_, device_);
  std::string why;
  switch (JudgeReturn(identity_, found, &why)) {
    case ReturnVerdict::kTake:
      break;
    case ReturnVerdict::kOther:
      if (notice && why != told_why_) {
        const std::string text = "SerialLine(): Device " + device_ + " Is Not Ours Now (" + why +
                                 "), Left Alone, Waiting For Ours\n";
        notice(text.c_str());
      }
      told_why_ = why;
      return false;
    case ReturnVerdict::kAbsent:
    case ReturnVerdict::kGoneForGood:
      return false;
  }
  std::string ignored;
  const int fd = OpenDevice(&ignored, &found);
  if (fd < 0) return false;
  fd_ = fd;
  identity_ = found;
  if (notice) {
    const std::string text =
        "SerialLine(): Device " + device_ + " Back At " + std::to_string(baud_) + " Baud\n";
    notice(text.c_str());
  }
  return true;
}

ptrdiff_t LinuxSerialLine::ReadInput(uint8_t* out, size_t room) {
  for (;;) {
    const ssize_t got = read(fd_, out, room);
    if (got > 0) return got;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // End of file or EIO: the device has gone.
    return -1;
  }
}

LineWaitResult LinuxSerialLine::WaitForInput(int64_t timeout_us) {
  const int revents = PollServingBreak(fd_, POLLIN, timeout_us);
  if (revents < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return LineWaitResult::kGone;
  if ((revents & POLLIN) != 0) return LineWaitResult::kReadable;
  return LineWaitResult::kTimedOut;
}

bool LinuxSerialLine::SetBaud(uint32_t baud) {
  LineUsed();
  if (TermiosSpeed(baud) == B0) return false;
  // Remembered even while the device is gone: it is set again on return.
  baud_ = baud;
  if (fd_ < 0) return false;
  errno = 0;
  if (ApplyLineSettings(fd_, baud)) return true;
  if (errno == EIO) MarkGone();
  return false;
}

void LinuxSerialLine::Write(const uint8_t* data, size_t n) {
  LineUsed();
  // Where the driver's buffer is full the write waits for room, serving a
  // break meanwhile.
  if (fd_ >= 0 && !WriteAllServingBreak(fd_, data, n, write)) MarkGone();
}

void LinuxSerialLine::DrainOutput() {
  LineUsed();
  // On a pty tcdrain returns at once whatever the far end has read: a system
  // call at every packet that waits for nothing.
  if (is_pty_) return;
  while (fd_ >= 0 && tcdrain(fd_) != 0) {
    if (errno == EINTR) {
      ServicePendingBreak();
      continue;
    }
    if (errno == EIO) MarkGone();
    return;
  }
}
