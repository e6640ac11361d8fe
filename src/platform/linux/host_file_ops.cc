#include "platform/host_file_ops.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

class LinuxFileOps : public HostFileOps {
 public:
  int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) override {
    return RetryOnInterrupt([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
  }
  // A close interrupted by a signal has still closed the descriptor on
  // Linux: never retry it.
  int Close(int fd) override { return ::close(fd); }
  ssize_t Read(int fd, void* buffer, size_t n) override {
    return RetryOnInterrupt([&] { return ::read(fd, buffer, n); });
  }
  ssize_t Write(int fd, const void* data, size_t n) override {
    return RetryOnInterrupt([&] { return ::write(fd, data, n); });
  }
  int Fsync(int fd) override {
    return RetryOnInterrupt([&] { return ::fsync(fd); });
  }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int Ftruncate(int fd, off_t length) override {
    return RetryOnInterrupt([&] { return ::ftruncate(fd, length); });
  }
  off_t Lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int FstatAt(int dir_fd, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dir_fd, name, st, flags);
  }
  ssize_t ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) override {
    return ::readlinkat(dir_fd, name, buffer, n);
  }
  int MkdirAt(int dir_fd, const char* name, mode_t mode) override {
    return ::mkdirat(dir_fd, name, mode);
  }
  int UnlinkAt(int dir_fd, const char* name, int flags) override {
    return ::unlinkat(dir_fd, name, flags);
  }
  int RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
               const char* new_name) override {
    return ::renameat(old_dir_fd, old_name, new_dir_fd, new_name);
  }
  bool ListDir(int dir_fd, std::vector<HostDirName>* names) override {
    // A descriptor of its own, so the caller's stays unmoved and open.
    int fd = OpenAt(dir_fd, ".", O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return false;
    }
    names->clear();
    bool ok = true;
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        ok = errno == 0;
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names->push_back({name, entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN});
    }
    ::closedir(dir);
    return ok;
  }
  int WatchOpen() override { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
  int WatchDirectory(int watch_fd, int dir_fd) override {
    // The descriptor's own entry names the very directory opened, whatever
    // has been renamed or linked since.
    std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
    return ::inotify_add_watch(watch_fd, path.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_ONLYDIR);
  }
  int WatchRemove(int watch_fd, int watch) override {
    return ::inotify_rm_watch(watch_fd, watch);
  }
  void WatchEvents(int watch_fd, std::vector<HostWatchEvent>* events) override {
    using Kind = HostWatchEvent::Kind;
    events->clear();
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more waiting
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        HostWatchEvent out;
        out.watch = event->wd;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          out.kind = Kind::kOverflow;
          out.watch = -1;
        } else if ((event->mask & IN_IGNORED) != 0) {
          out.kind = Kind::kWatchEnded;
        } else if ((event->mask & IN_DELETE_SELF) != 0) {
          out.kind = Kind::kDirGone;
        } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          out.kind = Kind::kAdded;
        } else if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
          out.kind = Kind::kRemoved;
        } else {
          continue;  // nothing asked for
        }
        if (event->len > 0) out.name = event->name;
        events->push_back(std::move(out));
      }
    }
  }
};

}  // namespace

bool HostFileOps::RealPath(const char* path, std::string* real) {
  char* resolved = ::realpath(path, nullptr);
  if (resolved == nullptr) return false;
  *real = resolved;
  std::free(resolved);
  return true;
}

pid_t HostFileOps::ProcessId() { return ::getpid(); }

bool HostFileOps::ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string HostFileOps::HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

HostFileOps& LinuxHostFileOps() {
  static LinuxFileOps ops;
  return ops;
}
