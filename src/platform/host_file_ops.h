// The few host file calls the DOS file system layer makes, behind one
// narrow interface so that tests can make any of them fail (a full disk, a
// refused open) without touching the real disk's state.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct HostDirName {
  std::string name;
  bool maybe_link = true;  // a symbolic link, or of unknown type
};

// What a change watch tells of one watched directory.
struct HostWatchEvent {
  enum class Kind {
    kAdded,       // |name| came: made, or moved in
    kRemoved,     // |name| went: deleted, or moved out
    kDirGone,     // the directory itself was deleted
    kWatchEnded,  // the watch is no more
    kOverflow,    // events were lost: no watched directory can be trusted
  };
  Kind kind = Kind::kOverflow;
  int watch = -1;  // none for kOverflow
  std::string name;
};

// Each call behaves as the POSIX call of the same name: -1 and errno on a
// failure. EINTR is retried inside.
class HostFileOps {
 public:
  virtual ~HostFileOps() = default;
  virtual int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual off_t Lseek(int fd, off_t offset, int whence) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int FstatAt(int dir_fd, const char* name, struct stat* st, int flags) = 0;
  virtual ssize_t ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) = 0;
  virtual int MkdirAt(int dir_fd, const char* name, mode_t mode) = 0;
  virtual int UnlinkAt(int dir_fd, const char* name, int flags) = 0;
  virtual int RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
                       const char* new_name) = 0;
  // The names in the directory |dir_fd| (not "." and ".."); false when the
  // directory cannot be read. |dir_fd| stays open and unmoved.
  virtual bool ListDir(int dir_fd, std::vector<HostDirName>* names) = 0;

  // Change watches (inotify) over directories whose names are kept between
  // commands. WatchOpen gives a non-blocking descriptor, or -1 where the
  // host has none (then kept names are trusted only by their times).
  // WatchDirectory watches the open directory |dir_fd| for names coming and
  // going; the result is the watch number, or -1.
  virtual int WatchOpen() { return -1; }
  virtual int WatchDirectory(int /*watch_fd*/, int /*dir_fd*/) { return -1; }
  virtual int WatchRemove(int /*watch_fd*/, int /*watch*/) { return -1; }
  // The events waiting on |watch_fd|, in the order they came; it does not
  // wait for any.
  virtual void WatchEvents(int /*watch_fd*/, std::vector<HostWatchEvent>* events) {
    events->clear();
  }

  // What the names of temporary files are made of, and how a drive's real
  // directory is found: this process and host unless a test says otherwise.
  // The real path of |path| (realpath(3)); false with errno set.
  virtual bool RealPath(const char* path, std::string* real);
  virtual pid_t ProcessId();
  // True when no process |pid| runs on this host.
  virtual bool ProcessGone(pid_t pid);
  // This host's name; empty when it has none.
  virtual std::string HostName();
};

// Passes every call on to another HostFileOps, so that a layer over the
// real calls (a fake that fails on demand, a check that calls stay inside
// the drives) overrides only the calls it changes.
class HostFileOpsWrapper : public HostFileOps {
 public:
  explicit HostFileOpsWrapper(HostFileOps& target) : target_(target) {}
  HostFileOps& target() const { return target_; }

  int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) override {
    return target_.OpenAt(dir_fd, name, flags, mode);
  }
  int Close(int fd) override { return target_.Close(fd); }
  ssize_t Read(int fd, void* buffer, size_t n) override { return target_.Read(fd, buffer, n); }
  ssize_t Write(int fd, const void* data, size_t n) override {
    return target_.Write(fd, data, n);
  }
  int Fsync(int fd) override { return target_.Fsync(fd); }
  int Fchmod(int fd, mode_t mode) override { return target_.Fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override {
    return target_.Fchown(fd, owner, group);
  }
  int Ftruncate(int fd, off_t length) override { return target_.Ftruncate(fd, length); }
  off_t Lseek(int fd, off_t offset, int whence) override {
    return target_.Lseek(fd, offset, whence);
  }
  int Fstat(int fd, struct stat* st) override { return target_.Fstat(fd, st); }
  int FstatAt(int dir_fd, const char* name, struct stat* st, int flags) override {
    return target_.FstatAt(dir_fd, name, st, flags);
  }
  ssize_t ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) override {
    return target_.ReadLinkAt(dir_fd, name, buffer, n);
  }
  int MkdirAt(int dir_fd, const char* name, mode_t mode) override {
    return target_.MkdirAt(dir_fd, name, mode);
  }
  int UnlinkAt(int dir_fd, const char* name, int flags) override {
    return target_.UnlinkAt(dir_fd, name, flags);
  }
  int RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
               const char* new_name) override {
    return target_.RenameAt(old_dir_fd, old_name, new_dir_fd, new_name);
  }
  bool ListDir(int dir_fd, std::vector<HostDirName>* names) override {
    return target_.ListDir(dir_fd, names);
  }
  int WatchOpen() override { return target_.WatchOpen(); }
  int WatchDirectory(int watch_fd, int dir_fd) override {
    return target_.WatchDirectory(watch_fd, dir_fd);
  }
  int WatchRemove(int watch_fd, int watch) override {
    return target_.WatchRemove(watch_fd, watch);
  }
  void WatchEvents(int watch_fd, std::vector<HostWatchEvent>* events) override {
    target_.WatchEvents(watch_fd, events);
  }
  bool RealPath(const char* path, std::string* real) override {
    return target_.RealPath(path, real);
  }
  pid_t ProcessId() override { return target_.ProcessId(); }
  bool ProcessGone(pid_t pid) override { return target_.ProcessGone(pid); }
  std::string HostName() override { return target_.HostName(); }

 private:
  HostFileOps& target_;
};

// The Linux back end, shared by the whole process.
HostFileOps& LinuxHostFileOps();
