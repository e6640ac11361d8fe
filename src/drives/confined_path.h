// The descriptors and path pieces every part of the DOS view shares. The
// resolution they serve, the security boundary of the DOS view, is in
// confined_path.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host_file_ops.h"

class UniqueFd {
 public:
  UniqueFd(HostFileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ops_.Close(fd_);
    fd_ = fd;
  }

 private:
  HostFileOps& ops_;
  int fd_;
};

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

inline std::vector<std::string> SplitOn(std::string_view text, bool (*is_separator)(char)) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (is_separator(c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

inline bool IsSlash(char c) { return c == '/'; }

inline std::string JoinHostPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}
