// Host file calls that fail on demand (a full disk, a refused open), passing
// everything else on to the real calls.
#pragma once

#include <array>
#include <map>
#include <string>

#include "platform/host_file_ops.h"

enum class HostCall {
  kOpenAt, kClose, kRead, kWrite, kFsync, kFchmod, kFchown, kFtruncate, kFstat, kFstatAt,
  kReadLinkAt, kMkdirAt, kUnlinkAt, kRenameAt, kListDir, kCount
};

class FakeHostFileOps : public HostFileOpsWrapper {
 public:
  explicit FakeHostFileOps(HostFileOps& real = LinuxHostFileOps())
      : HostFileOpsWrapper(real) {}

  // From the |nth| call of |call| on (counted from now, 1 = the next one),
  // |times| calls (-1: every one) fail with |error|. With |name_part| set,
  // only calls that name a host name containing it count: a call on a
  // descriptor by the name it was opened with here, a call naming nothing
  // (ListDir) never. One rule per call kind; a new one replaces it.
  void FailCall(HostCall call, int error, int nth = 1, int times = -1,
                const std::string& name_part = "");
  // Reads and writes move at most |bytes| each from now on (0: no limit),
  // as a slow or nearly full disk may: callers must go on with the rest.
  void LimitTransfers(size_t bytes) { transfer_limit_ = bytes; }
  void ClearFaults();
  // From now on no directory can be watched for changes, as on a host
  // without inotify.
  void RefuseWatches() { watches_refused_ = true; }
  int Calls(HostCall call) const { return calls_[Index(call)]; }
  int faults_injected() const { return faults_; }

  int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t Read(int fd, void* buffer, size_t n) override;
  ssize_t Write(int fd, const void* data, size_t n) override;
  int Fsync(int fd) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int Ftruncate(int fd, off_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int FstatAt(int dir_fd, const char* name, struct stat* st, int flags) override;
  ssize_t ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) override;
  int MkdirAt(int dir_fd, const char* name, mode_t mode) override;
  int UnlinkAt(int dir_fd, const char* name, int flags) override;
  int RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
               const char* new_name) override;
  bool ListDir(int dir_fd, std::vector<HostDirName>* names) override;
  int WatchOpen() override {
    return watches_refused_ ? -1 : HostFileOpsWrapper::WatchOpen();
  }
  int WatchDirectory(int watch_fd, int dir_fd) override {
    return watches_refused_ ? -1 : HostFileOpsWrapper::WatchDirectory(watch_fd, dir_fd);
  }

 private:
  struct Rule {
    bool active = false;
    int error = 0;
    int skip = 0;     // matching calls still to pass before failing
    int times = -1;   // failures still to inject; -1 without end
    std::string name_part;
  };
  static size_t Index(HostCall call) { return static_cast<size_t>(call); }
  // Counts the call; true (errno set) when this one is to fail.
  bool ShouldFail(HostCall call, const char* name);
  bool ShouldFailOn(HostCall call, int fd);

  std::map<int, std::string> fd_names_;  // what each open descriptor was opened by
  std::array<Rule, static_cast<size_t>(HostCall::kCount)> rules_{};
  std::array<int, static_cast<size_t>(HostCall::kCount)> calls_{};
  int faults_ = 0;
  size_t transfer_limit_ = 0;
  bool watches_refused_ = false;
};
