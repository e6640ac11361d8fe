#include "testing/fake_host_file_ops.h"

#include <cerrno>

void FakeHostFileOps::FailCall(HostCall call, int error, int nth, int times,
                               const std::string& name_part) {
  Rule& rule = rules_[Index(call)];
  rule.active = true;
  rule.error = error;
  rule.skip = nth > 1 ? nth - 1 : 0;
  rule.times = times;
  rule.name_part = name_part;
}

void FakeHostFileOps::ClearFaults() {
  rules_.fill(Rule{});
  transfer_limit_ = 0;
}

bool FakeHostFileOps::ShouldFail(HostCall call, const char* name) {
  ++calls_[Index(call)];
  Rule& rule = rules_[Index(call)];
  if (!rule.active || rule.times == 0) return false;
  if (!rule.name_part.empty() &&
      (name == nullptr || std::string(name).find(rule.name_part) == std::string::npos)) {
    return false;
  }
  if (rule.skip > 0) {
    --rule.skip;
    return false;
  }
  if (rule.times > 0) --rule.times;
  ++faults_;
  errno = rule.error;
  return true;
}

bool FakeHostFileOps::ShouldFailOn(HostCall call, int fd) {
  auto named = fd_names_.find(fd);
  return ShouldFail(call, named == fd_names_.end() ? nullptr : named->second.c_str());
}

int FakeHostFileOps::OpenAt(int dir_fd, const char* name, int flags, mode_t mode) {
  if (ShouldFail(HostCall::kOpenAt, name)) return -1;
  const int fd = HostFileOpsWrapper::OpenAt(dir_fd, name, flags, mode);
  if (fd >= 0) fd_names_[fd] = name;
  return fd;
}

int FakeHostFileOps::Close(int fd) {
  const bool fail = ShouldFailOn(HostCall::kClose, fd);
  fd_names_.erase(fd);
  if (fail) {
    // As on Linux, a failing close has still released the descriptor.
    int error = errno;
    HostFileOpsWrapper::Close(fd);
    errno = error;
    return -1;
  }
  return HostFileOpsWrapper::Close(fd);
}

ssize_t FakeHostFileOps::Read(int fd, void* buffer, size_t n) {
  if (ShouldFailOn(HostCall::kRead, fd)) return -1;
  if (transfer_limit_ > 0 && n > transfer_limit_) n = transfer_limit_;
  return HostFileOpsWrapper::Read(fd, buffer, n);
}

ssize_t FakeHostFileOps::Write(int fd, const void* data, size_t n) {
  if (ShouldFailOn(HostCall::kWrite, fd)) return -1;
  if (transfer_limit_ > 0 && n > transfer_limit_) n = transfer_limit_;
  return HostFileOpsWrapper::Write(fd, data, n);
}

int FakeHostFileOps::Fsync(int fd) {
  if (ShouldFailOn(HostCall::kFsync, fd)) return -1;
  return HostFileOpsWrapper::Fsync(fd);
}

int FakeHostFileOps::Fchmod(int fd, mode_t mode) {
  if (ShouldFailOn(HostCall::kFchmod, fd)) return -1;
  return HostFileOpsWrapper::Fchmod(fd, mode);
}

int FakeHostFileOps::Fchown(int fd, uid_t owner, gid_t group) {
  if (ShouldFailOn(HostCall::kFchown, fd)) return -1;
  return HostFileOpsWrapper::Fchown(fd, owner, group);
}

int FakeHostFileOps::Ftruncate(int fd, off_t length) {
  if (ShouldFailOn(HostCall::kFtruncate, fd)) return -1;
  return HostFileOpsWrapper::Ftruncate(fd, length);
}

int FakeHostFileOps::Fstat(int fd, struct stat* st) {
  if (ShouldFailOn(HostCall::kFstat, fd)) return -1;
  return HostFileOpsWrapper::Fstat(fd, st);
}

int FakeHostFileOps::FstatAt(int dir_fd, const char* name, struct stat* st, int flags) {
  if (ShouldFail(HostCall::kFstatAt, name)) return -1;
  return HostFileOpsWrapper::FstatAt(dir_fd, name, st, flags);
}

ssize_t FakeHostFileOps::ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) {
  if (ShouldFail(HostCall::kReadLinkAt, name)) return -1;
  return HostFileOpsWrapper::ReadLinkAt(dir_fd, name, buffer, n);
}

int FakeHostFileOps::MkdirAt(int dir_fd, const char* name, mode_t mode) {
  if (ShouldFail(HostCall::kMkdirAt, name)) return -1;
  return HostFileOpsWrapper::MkdirAt(dir_fd, name, mode);
}

int FakeHostFileOps::UnlinkAt(int dir_fd, const char* name, int flags) {
  if (ShouldFail(HostCall::kUnlinkAt, name)) return -1;
  return HostFileOpsWrapper::UnlinkAt(dir_fd, name, flags);
}

int FakeHostFileOps::RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
                              const char* new_name) {
  if (ShouldFail(HostCall::kRenameAt, new_name)) return -1;
  return HostFileOpsWrapper::RenameAt(old_dir_fd, old_name, new_dir_fd, new_name);
}

bool FakeHostFileOps::ListDir(int dir_fd, std::vector<HostDirName>* names) {
  if (ShouldFail(HostCall::kListDir, nullptr)) return false;
  return HostFileOpsWrapper::ListDir(dir_fd, names);
}
