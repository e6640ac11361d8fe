// GWS's machine on Linux: the project's tty line and POSIX files, so that
// the portable part runs against Glimbrel over glimbrel-cable on the host
// (gws-host, for tests).
#include "gws_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/linux/linux_serial_line.h"

namespace {

// The project's own tty line: raw 8N1 without flow control, claimed for
// this program alone.
std::unique_ptr<LinuxSerialLine> line;
volatile sig_atomic_t break_pending = 0;

void OnInterrupt(int) { break_pending = 1; }

}  // namespace

namespace os {

bool OpenLine(const char* device, int unit, char* why) {
  (void)unit;
  std::string error;
  line = LinuxSerialLine::Open(device, "the line", &error);
  if (line == nullptr) {
    snprintf(why, 80, "%s", error.c_str());
    return false;
  }
  return SetBaud(300);
}

void CloseLine() { line.reset(); }

bool SetBaud(uint32_t baud) { return line->SetBaud(baud); }

void Write(const uint8_t* data, size_t n) { line->Write(data, n); }

int ReadByte(int32_t timeout_us) {
  uint32_t start = NowMicros();
  for (;;) {
    if (break_pending) return kBroken;
    uint8_t byte;
    if (line->ReadWaitingByte(&byte)) return byte;
    int32_t left = timeout_us - static_cast<int32_t>(NowMicros() - start);
    if (left <= 0) return kTimedOut;
    // In short steps, so that Ctrl-C is seen soon.
    if (line->WaitReadable(left < 100000 ? left : 100000) == LineWaitResult::kGone) return kTimedOut;
  }
}

uint32_t NowMicros() { return static_cast<uint32_t>(SystemClock().NowMicros()); }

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
