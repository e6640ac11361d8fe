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

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, std::string* error,
                                       std::function<timespec()> now) {
  const int fd = OpenForAppend(path);
  if (fd < 0) {
    *error = "cannot open log file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  close(fd);
  if (now == nullptr)
    now = [] {
      timespec when = {};
      clock_gettime(CLOCK_REALTIME, &when);
      return when;
    };
  return std::unique_ptr<LogFile>(new LogFile(path, std::move(now)));
}

LogFile::~LogFile() {
  WriteRepeats();
  if (written_ > 0) Write("\n");
}

void LogFile::Append(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      EndLine();
      continue;
    }
    if (!in_line_) {
      line_start_ = now_();
      line_.clear();
      written_ = 0;
      in_line_ = true;
    }
    line_.push_back(*p);
  }
  // A start that may be the last line once more waits for its end, to be
  // counted rather than written if it is.
  if (in_line_ && last_.compare(0, line_.size(), line_) != 0) WriteUnderWay();
}

void LogFile::AppendLine(const char* line) {
  // A screen line under way ends in the file here, and comes again whole
  // once it ends.
  if (written_ > 0) {
    Write("\n");
    written_ = 0;
  }
  const timespec now = now_();
  if (line == last_) {
    ++repeats_;
    last_repeat_ = now;
    return;
  }
  WriteRepeats();
  WriteWholeLine(now, line);
}

void LogFile::EndLine() {
  if (!in_line_) return;  // blank lines are not kept
  in_line_ = false;
  if (written_ > 0) {
    Write(line_.substr(written_) + "\n");
    written_ = 0;
    last_ = line_;
    since_ = line_start_;
    return;
  }
  if (line_ == last_) {
    ++repeats_;
    last_repeat_ = line_start_;
    if (last_repeat_.tv_sec - since_.tv_sec >= 60) WriteRepeats();
    return;
  }
  WriteRepeats();
  WriteWholeLine(line_start_, line_);
}

void LogFile::WriteUnderWay() {
  std::string bytes;
  if (written_ == 0) {
    WriteRepeats();
    bytes = LocalTimeStamp(line_start_) + ' ';
  }
  bytes += line_.substr(written_);
  written_ = line_.size();
  Write(bytes);
}

void LogFile::WriteWholeLine(const timespec& stamp, const std::string& text) {
  Write(LocalTimeStamp(stamp) + ' ' + text + '\n');
  last_ = text;
  since_ = stamp;
}

void LogFile::WriteRepeats() {
  if (repeats_ == 0) return;
  const long seconds = static_cast<long>(last_repeat_.tv_sec - since_.tv_sec);
  Write(LocalTimeStamp(last_repeat_) + " ... " + std::to_string(repeats_) +
        (repeats_ == 1 ? " more time in " : " more times in ") + std::to_string(seconds) +
        " s\n");
  repeats_ = 0;
  since_ = last_repeat_;
}

void LogFile::Write(const std::string& bytes) {
  // What cannot be written is lost: the log has nowhere to say so.
  const int fd = OpenForAppend(path_);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}
