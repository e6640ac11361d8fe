// GWS's machine on Linux: a tty through termios and POSIX files, so that
// the portable part runs against Glimbrel over glimbrel-cable on the host
// (gws-host, for tests).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "gws_os.h"

namespace {

int line_fd = -1;
volatile sig_atomic_t break_pending = 0;

void OnInterrupt(int) { break_pending = 1; }


speed_t SpeedConstant(uint32_t baud) {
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
    default: return B115200;
  }
}

}  // namespace

namespace os {

bool OpenLine(const char* device, int unit, char* why) {
  (void)unit;
  line_fd = open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line_fd < 0) {
    snprintf(why, 80, "%s", strerror(errno));
    return false;
  }
  return SetBaud(300);
}

void CloseLine() {
  if (line_fd >= 0) close(line_fd);
  line_fd = -1;
}

bool SetBaud(uint32_t baud) {
  termios t;
  if (tcgetattr(line_fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, SpeedConstant(baud));
  cfsetospeed(&t, SpeedConstant(baud));
  return tcsetattr(line_fd, TCSANOW, &t) == 0;
}

void Write(const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(line_fd, data, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

int ReadByte(int32_t timeout_us) {
  static uint8_t buffer[512];
  static size_t have = 0, at = 0;
  if (at < have) return buffer[at++];
  uint32_t start = NowMicros();
  for (;;) {
    if (break_pending) return kBroken;
    ssize_t n = read(line_fd, buffer, sizeof buffer);
    if (n > 0) {
      have = static_cast<size_t>(n);
      at = 1;
      return buffer[0];
    }
    int32_t left = timeout_us - static_cast<int32_t>(NowMicros() - start);
    if (left <= 0) return kTimedOut;
    pollfd p{line_fd, POLLIN, 0};
    poll(&p, 1, (left + 999) / 1000);
  }
}

uint32_t NowMicros() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_sec * 1000000ULL + static_cast<uint64_t>(t.tv_nsec) / 1000);
}

bool BreakPending() { return break_pending != 0; }
void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
}
void ClearBreak() { break_pending = 0; }

void Out(const char* text, size_t n) {
  fwrite(text, 1, n, stdout);
  fflush(stdout);
}
bool OutputIsConsole() { return isatty(1) != 0; }
bool InputIsConsole() { return isatty(0) != 0; }

int ReadLine(char* line, size_t room) {
  if (fgets(line, static_cast<int>(room), stdin) == nullptr) return -1;
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
  return static_cast<int>(n);
}

File OpenForReading(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd < 0 ? 0 : fd + 1;
}
File Create(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return fd < 0 ? 0 : fd + 1;
}
int32_t ReadFile(File f, uint8_t* data, int32_t n) {
  return static_cast<int32_t>(read(static_cast<int>(f - 1), data, static_cast<size_t>(n)));
}
bool WriteFile(File f, const uint8_t* data, int32_t n) {
  return write(static_cast<int>(f - 1), data, static_cast<size_t>(n)) == n;
}
void CloseFile(File f) { close(static_cast<int>(f - 1)); }
bool DeletePath(const char* path) { return remove(path) == 0; }
bool RenamePath(const char* from, const char* to) {
  struct stat st;
  if (lstat(to, &st) == 0) return false;
  return rename(from, to) == 0;
}
bool MakeDirectory(const char* path) { return mkdir(path, 0755) == 0; }

Kind KindOf(const char* path, uint32_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) return Kind::kNone;
  *size = static_cast<uint32_t>(st.st_size);
  return S_ISDIR(st.st_mode) ? Kind::kDirectory : Kind::kFile;
}

struct Directory {
  DIR* dir;
  std::string path;
};

Directory* OpenDirectory(const char* path) {
  DIR* d = opendir(path);
  return d == nullptr ? nullptr : new Directory{d, path};
}

bool NextEntry(Directory* d, char* name, size_t room, Kind* kind, uint32_t* size) {
  while (dirent* e = readdir(d->dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(name, room, "%s", e->d_name);
    *kind = KindOf((d->path + "/" + e->d_name).c_str(), size);
    return true;
  }
  return false;
}

void CloseDirectory(Directory* d) {
  closedir(d->dir);
  delete d;
}

}  // namespace os
