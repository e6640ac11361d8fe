#include "testing/process_figures.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/file_bytes.h"

double CpuSeconds(pid_t pid) {
  std::string stat;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return -1;
  // Fields after the command name in parentheses: state is field 3; utime
  // and stime are 14 and 15.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(stat.c_str() + close_paren + 2,
                  "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ScheduledCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  bool have_schedstat = false;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string text;
      if (!ReadWholeFile(tasks + "/" + entry->d_name + "/schedstat", &text)) continue;
      total += std::strtod(text.c_str(), nullptr) / 1e9;
      have_schedstat = true;
    }
    closedir(dir);
  }
  return have_schedstat ? total : CpuSeconds(pid);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double NowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// The figure in kB that /proc/PID/status gives after |field| ("VmRSS:"), in
// bytes; -1 when absent.
long long StatusKilobytes(pid_t pid, const char* field) {
  std::string status;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/status", &status)) return -1;
  const size_t at = status.find(std::string("\n") + field);
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 1 + std::strlen(field), nullptr, 10) * 1024;
}

}  // namespace

long long ResidentBytes(pid_t pid) { return StatusKilobytes(pid, "VmRSS:"); }

long long PeakResidentBytes(pid_t pid) { return StatusKilobytes(pid, "VmHWM:"); }

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own
}

bool TextAfterStamp(const std::string& line, std::string* text) {
  static const char kShape[] = "NNNN-NN-NNTNN:NN:NN.NNN+NN:NN ";
  const size_t length = sizeof kShape - 1;
  if (line.size() < length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = line[i];
    const bool fits = kShape[i] == 'N'   ? (c >= '0' && c <= '9')
                      : kShape[i] == '+' ? (c == '+' || c == '-')
                                         : c == kShape[i];
    if (!fits) return false;
  }
  *text = line.substr(length);
  return true;
}
