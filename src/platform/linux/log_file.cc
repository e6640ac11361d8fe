#include "platform/linux/log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int OpenForAppend(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}

}  // namespace

std::string LocalTimeStamp(const timespec& when) {
  tm local = {};
  localtime_r(&when.tv_sec, &local);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%s.%03ld%c%02ld:%02ld", date, when.tv_nsec / 1000000,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return stamp;
}

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, std::string* error) {
  const int fd = OpenForAppend(path);
  if (fd < 0) {
    *error = "cannot open log file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  close(fd);
  return std::unique_ptr<LogFile>(new LogFile(path));
}

void LogFile::Append(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      if (in_line_) WriteLine();
      continue;
    }
    if (!in_line_) {
      timespec now = {};
      clock_gettime(CLOCK_REALTIME, &now);
      line_ = LocalTimeStamp(now) + ' ';
      in_line_ = true;
    }
    line_.push_back(*p);
  }
}

void LogFile::WriteLine() {
  line_.push_back('\n');
  in_line_ = false;
  // A line that cannot be written is lost: the log has nowhere to say so.
  const int fd = OpenForAppend(path_);
  if (fd < 0) return;
  size_t done = 0;
  while (done < line_.size()) {
    const ssize_t n = write(fd, line_.data() + done, line_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}
