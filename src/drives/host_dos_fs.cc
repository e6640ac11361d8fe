#include "drives/host_dos_fs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "link/wire_format.h"
#include "drives/short_names.h"
#include "drives/dos_time.h"

namespace {

// Symbolic links followed in all while resolving one name, as the kernel
// allows: a count of the whole resolution, not of nesting, so that links
// whose targets name many links cannot make the work grow without end.
constexpr int kMaxLinks = 40;
// What a stream buffers until SetBuffer gives it the transfer size.
constexpr size_t kDefaultBuffer = 4096;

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

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string> SplitOn(std::string_view text, bool (*is_separator)(char)) {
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

bool IsSlash(char c) { return c == '/'; }

uint8_t AttributesOf(const std::string& host_name, const struct stat& st) {
  uint8_t attribute = 0;
  if (S_ISDIR(st.st_mode)) {
    attribute |= kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    attribute |= kAttrArchive;
  } else {
    attribute |= kAttrSystem;
  }
  if ((st.st_mode & S_IWUSR) == 0) attribute |= kAttrReadOnly;
  if (host_name != "." && host_name != ".." && !host_name.empty() && host_name[0] == '.') {
    attribute |= kAttrHidden;
  }
  return attribute;
}

DosDirEntry MakeDirEntry(const std::string& short_name, const std::string& host_name,
                         const struct stat& st) {
  DosDirEntry entry;
  entry.attribute = AttributesOf(host_name, st);
  DosStamp stamp = PackHostTime(st.st_mtime);
  entry.date = stamp.date;
  entry.time = stamp.time;
  entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  size_t n = std::min(short_name.size(), sizeof(entry.name) - 1);
  std::memcpy(entry.name, short_name.data(), n);
  entry.name[n] = '\0';
  return entry;
}

// DOS finds hidden, system and directory entries only when the mask asks.
bool MaskAdmits(uint8_t attribute, uint8_t mask) {
  uint8_t special = attribute & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (special & ~mask) == 0;
}

std::string JoinHostPath(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// The temporary files of the replacements being written, each with its
// directory's descriptor and its name built in advance, so that a break can
// remove them without allocating (AbandonReplacements).
struct PendingTemp {
  volatile sig_atomic_t used = 0;
  int dir_fd = -1;
  char name[NAME_MAX + 1] = {};
};
PendingTemp pendingTemps[4];

PendingTemp* RememberPendingTemp(int dir_fd, const std::string& name) {
  if (name.size() > NAME_MAX) return nullptr;
  for (PendingTemp& slot : pendingTemps) {
    if (slot.used != 0) continue;
    slot.dir_fd = dir_fd;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used = 1;
    return &slot;
  }
  return nullptr;  // more than a transfer ever holds: only a break misses it
}

void ForgetPendingTemp(PendingTemp* slot) {
  if (slot != nullptr) slot->used = 0;
}

bool IsPendingTemp(const std::string& name) {
  for (const PendingTemp& slot : pendingTemps) {
    if (slot.used != 0 && name == slot.name) return true;
  }
  return false;
}

// This host's name as it goes into a temporary name: two Glimbrels on two
// hosts may share a tree, and a process id means something on its own host
// only.
const std::string& TempHostTag() {
  static const std::string tag = [] {
    char host[65] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') {
      std::strcpy(host, "localhost");
    }
    std::string cleaned;
    for (const char* c = host; *c != '\0'; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9') || *c == '.';
      cleaned.push_back(plain ? *c : '_');
    }
    return cleaned;
  }();
  return tag;
}

// ".glimbrel-tmp-HOST-PID-N", N counting this process's replacements.
std::string TempName(unsigned counter) {
  return std::string(HostDosFileSystem::kTempPrefix) + TempHostTag() + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter);
}

// Whether |name| is a temporary file that a Glimbrel on this host left
// behind when it ended without cleaning up: its process is gone, or it is
// this process's own and no replacement holds it. A live process's file
// (another Glimbrel serving the same tree) and another host's are kept.
bool IsStaleTemp(const std::string& name) {
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t counter_dash = name.rfind('-');
  if (counter_dash == std::string::npos || counter_dash <= prefix.size()) return false;
  const size_t pid_dash = name.rfind('-', counter_dash - 1);
  if (pid_dash == std::string::npos || pid_dash < prefix.size()) return false;
  if (name.compare(prefix.size(), pid_dash - prefix.size(), TempHostTag()) != 0 ||
      pid_dash - prefix.size() != TempHostTag().size()) {
    return false;
  }
  const std::string digits = name.substr(pid_dash + 1, counter_dash - pid_dash - 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 0) return false;
  if (pid == ::getpid()) return !IsPendingTemp(name);
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A buffered stream over one descriptor. A replacement is written to a
// temporary file that takes the old one's place only in Commit().
class HostDosFile : public DosFile {
 public:
  enum class Kind { kRead, kNewFile, kReplacement };

  HostDosFile(HostFileOps& ops, int fd, Kind kind, int dir_fd = -1,
              std::string temp_name = "", std::string final_name = "")
      : ops_(ops), fd_(fd), kind_(kind), dir_fd_(dir_fd),
        temp_name_(std::move(temp_name)), final_name_(std::move(final_name)) {
    if (kind_ == Kind::kReplacement) pending_ = RememberPendingTemp(dir_fd_, temp_name_);
  }

  ~HostDosFile() override {
    if (!closed_) {
      if (kind_ == Kind::kNewFile) {
        // An abandoned new file keeps what was written.
        Flush();
        ops_.Close(fd_);
      } else {
        ops_.Close(fd_);
        if (kind_ == Kind::kReplacement) ops_.UnlinkAt(dir_fd_, temp_name_.c_str(), 0);
      }
    }
    ForgetPendingTemp(pending_);
    if (dir_fd_ >= 0) ops_.Close(dir_fd_);
  }

  bool SetBuffer(size_t size) override {
    if (closed_) return false;
    if (kind_ == Kind::kRead ? begin_ != end_ : !Flush()) return false;
    begin_ = end_ = 0;
    if (size == 0) {
      buffer_.reset();
      capacity_ = 0;
      return true;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (!buffer) return false;
    buffer_ = std::move(buffer);
    capacity_ = size;
    return true;
  }

  int64_t Length() override {
    if (closed_) return -1;
    struct stat st {};
    if (ops_.Fstat(fd_, &st) != 0) return -1;
    int64_t length = static_cast<int64_t>(st.st_size);
    if (kind_ != Kind::kRead) length += static_cast<int64_t>(end_);
    return length;
  }

  size_t Read(uint8_t* out, size_t n) override {
    if (closed_ || kind_ != Kind::kRead) return 0;
    size_t done = 0;
    while (done < n) {
      if (begin_ < end_) {
        size_t take = std::min(n - done, end_ - begin_);
        std::memcpy(out + done, buffer_.get() + begin_, take);
        begin_ += take;
        done += take;
        continue;
      }
      if (at_end_) break;
      bool direct = capacity_ == 0 || n - done >= capacity_;
      uint8_t* target = direct ? out + done : buffer_.get();
      size_t want = direct ? n - done : capacity_;
      ssize_t got = ops_.Read(fd_, target, want);
      if (got <= 0) {
        at_end_ = true;  // end of file or an error: the caller sees it short
        break;
      }
      if (direct) {
        done += static_cast<size_t>(got);
      } else {
        begin_ = 0;
        end_ = static_cast<size_t>(got);
      }
    }
    return done;
  }

  size_t Write(const uint8_t* data, size_t n) override {
    if (closed_ || kind_ == Kind::kRead || failed_) return 0;
    if (capacity_ == 0) return WriteAll(data, n) ? n : 0;
    size_t done = 0;
    while (done < n) {
      if (end_ == capacity_ && !Flush()) return 0;
      size_t take = std::min(n - done, capacity_ - end_);
      std::memcpy(buffer_.get() + end_, data + done, take);
      end_ += take;
      done += take;
    }
    return n;
  }

  bool Commit() override {
    if (closed_) return committed_;
    closed_ = true;
    if (kind_ == Kind::kRead) {
      ops_.Close(fd_);
      committed_ = true;
      return true;
    }
    if (kind_ == Kind::kReplacement) {
      committed_ = CommitReplacement();
      return committed_;
    }
    bool ok = Flush();
    ok = (ops_.Close(fd_) == 0) && ok;
    committed_ = ok;
    return ok;
  }

  bool Refused() const override { return refused_; }

 private:
  // Puts the complete temporary file in the old file's place, which must
  // still be a regular file its owner may write. Renaming over it is atomic
  // but makes a new file: it is done only where the new file can have the
  // old one's owner and group and no other link shares the old file.
  // Otherwise the data are copied into the old file itself, which keeps its
  // owner, group, mode and links; the price is that a failure during that
  // copy (nothing before it touches the old file) leaves it cut short.
  bool CommitReplacement() {
    bool ok = Flush() && ops_.Fsync(fd_) == 0;
    struct stat old {};
    UniqueFd target(ops_, -1);
    bool gone = false;
    if (ok) ok = OpenOldFile(&target, &old, &gone);
    const bool copy = ok && !gone && !TakeOldOwnerAndMode(old);
    ok = (ops_.Close(fd_) == 0) && ok;
    if (ok) {
      ok = copy ? CopyIntoOldFile(target.get(), old)
                : ops_.RenameAt(dir_fd_, temp_name_.c_str(), dir_fd_,
                                final_name_.c_str()) == 0;
    }
    if (!ok || copy) ops_.UnlinkAt(dir_fd_, temp_name_.c_str(), 0);
    ForgetPendingTemp(pending_);
    pending_ = nullptr;
    return ok;
  }

  // The old file, opened for writing and read again now: made read-only (or
  // anything but a regular file) meanwhile, it is not replaced. A file
  // deleted meanwhile is simply made anew (|gone|).
  bool OpenOldFile(UniqueFd* target, struct stat* old, bool* gone) {
    target->Reset(ops_.OpenAt(dir_fd_, final_name_.c_str(),
                              O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!target->ok()) {
      *gone = errno == ENOENT;
      refused_ = errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY ||
                 errno == ELOOP || errno == ENXIO || errno == EISDIR;
      return *gone;
    }
    if (ops_.Fstat(target->get(), old) != 0) return false;
    refused_ = !S_ISREG(old->st_mode) || (old->st_mode & S_IWUSR) == 0;
    return !refused_;
  }

  // Gives the temporary file the old file's owner, group and permissions;
  // false where the rename would lose any of them or split hard links.
  bool TakeOldOwnerAndMode(const struct stat& old) {
    if (old.st_nlink != 1) return false;
    struct stat mine {};
    if (ops_.Fstat(fd_, &mine) != 0) return false;
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ops_.Fchown(fd_, old.st_uid, old.st_gid) != 0) {
      return false;
    }
    return ops_.Fchmod(fd_, old.st_mode & 0777) == 0;
  }

  bool CopyIntoOldFile(int target_fd, const struct stat& old) {
    UniqueFd in(ops_, ops_.OpenAt(dir_fd_, temp_name_.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    if (!in.ok() || ops_.Ftruncate(target_fd, 0) != 0) return false;
    uint8_t chunk[16384];
    for (;;) {
      ssize_t got = ops_.Read(in.get(), chunk, sizeof(chunk));
      if (got < 0) return false;
      if (got == 0) break;
      for (ssize_t at = 0; at < got;) {
        ssize_t written = ops_.Write(target_fd, chunk + at, static_cast<size_t>(got - at));
        if (written <= 0) return false;
        at += written;
      }
    }
    // New contents run as no one: set-user and set-group bits go, as on any
    // unprivileged write (and as the rename drops them).
    if ((old.st_mode & (S_ISUID | S_ISGID)) != 0) ops_.Fchmod(target_fd, old.st_mode & 0777);
    return ops_.Fsync(target_fd) == 0;
  }

  bool WriteAll(const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t written = ops_.Write(fd_, data, n);
      if (written <= 0) {
        if (written == 0) errno = ENOSPC;
        failed_ = true;
        return false;
      }
      data += written;
      n -= static_cast<size_t>(written);
    }
    return true;
  }

  bool Flush() {
    if (failed_) return false;
    if (kind_ == Kind::kRead || end_ == 0) return true;
    bool ok = WriteAll(buffer_.get(), end_);
    end_ = 0;
    return ok;
  }

  HostFileOps& ops_;
  int fd_;
  Kind kind_;
  int dir_fd_;
  std::string temp_name_;
  std::string final_name_;
  std::unique_ptr<uint8_t[]> buffer_{new (std::nothrow) uint8_t[kDefaultBuffer]};
  size_t capacity_ = buffer_ ? kDefaultBuffer : 0;
  size_t begin_ = 0;  // reading: the unread bytes are [begin_, end_)
  size_t end_ = 0;    // writing: the buffered bytes are [0, end_)
  bool at_end_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool committed_ = false;
  bool refused_ = false;
  PendingTemp* pending_ = nullptr;
};

}  // namespace

HostDosFileSystem::HostDosFileSystem(HostFileOps& ops, DirNameCache::Limits name_cache)
    : ops_(ops), names_cache_(ops, kTempPrefix, name_cache) {}

HostDosFileSystem::~HostDosFileSystem() {
  for (Drive& drive : drives_) {
    if (drive.root_fd >= 0) ops_.Close(drive.root_fd);
  }
}

bool HostDosFileSystem::HostFailed(const char* call, const std::string& name) {
  int error = errno;
  last_error_ = std::string(call) + " " + name + ": " + std::strerror(error);
  errno = error;
  return false;
}

bool HostDosFileSystem::AddDrive(char letter, const std::string& host_dir,
                                 std::string* error, Access access) {
  char upper = ToUpperAscii(std::string(1, letter))[0];
  if (upper < 'A' || upper > 'Z') {
    *error = std::string("drive '") + letter + "' is not a letter";
    return false;
  }
  Drive& drive = drives_[static_cast<size_t>(upper - 'A')];
  if (drive.mapped) {
    *error = std::string("drive ") + upper + ": is given twice";
    return false;
  }
  int fd = ops_.OpenAt(AT_FDCWD, host_dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    *error = "cannot open directory " + host_dir + ": " + std::strerror(errno);
    return false;
  }
  char* real = ::realpath(host_dir.c_str(), nullptr);
  if (real == nullptr) {
    *error = "cannot resolve directory " + host_dir + ": " + std::strerror(errno);
    ops_.Close(fd);
    return false;
  }
  drive.root_real = real;
  std::free(real);
  drive.mapped = true;
  drive.read_only = access == Access::kReadOnly;
  drive.root_fd = fd;
  drive.cwd.clear();
  if (current_ < 0) current_ = upper - 'A';
  return true;
}

// A drive's directory removed and made again by the PC's user is the
// drive's from then on: the descriptor of the removed one would show
// nothing for the rest of the run. While none is back, the drive fails
// with the reason in LastError().
int HostDosFileSystem::RootFd(const Drive& drive) {
  Drive& mutable_drive = drives_[static_cast<size_t>(&drive - drives_.data())];
  struct stat st {};
  if (ops_.Fstat(drive.root_fd, &st) == 0 && st.st_nlink > 0) return drive.root_fd;
  int fd = ops_.OpenAt(AT_FDCWD, drive.root_real.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return HostFailed("openat", drive.root_real), -1;
  ops_.Close(mutable_drive.root_fd);
  mutable_drive.root_fd = fd;
  return fd;
}

// Whether |st| is any drive's own directory, which no drive may remove.
bool HostDosFileSystem::IsDriveRoot(const struct stat& st) {
  for (const Drive& drive : drives_) {
    struct stat root {};
    if (drive.mapped && RootFd(drive) >= 0 && ops_.Fstat(drive.root_fd, &root) == 0 &&
        root.st_dev == st.st_dev && root.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Removes the temporary files that ended Glimbrels left in |dir_real|, so
// that a directory that lists as empty can be removed.
void HostDosFileSystem::RemoveStaleTemps(const Drive& drive, const HostPath& dir_real) {
  UniqueFd dir(ops_, OpenRealDir(drive, dir_real));
  std::vector<HostDirName> names;
  if (!dir.ok() || !ops_.ListDir(dir.get(), &names)) return;
  for (const HostDirName& name : names) {
    struct stat st {};
    if (IsStaleTemp(name.name) &&
        ops_.FstatAt(dir.get(), name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      ops_.UnlinkAt(dir.get(), name.name.c_str(), 0);
    }
  }
}

void HostDosFileSystem::AbandonReplacements() {
  for (PendingTemp& slot : pendingTemps) {
    if (slot.used == 0) continue;
    ::unlinkat(slot.dir_fd, slot.name, 0);
    slot.used = 0;
  }
}

int HostDosFileSystem::OpenRealDir(const Drive& drive, const HostPath& real) {
  const int root_fd = RootFd(drive);
  if (root_fd < 0) return -1;
  UniqueFd fd(ops_, ops_.OpenAt(root_fd, ".", O_RDONLY | O_DIRECTORY, 0));
  if (!fd.ok()) return HostFailed("openat", "."), -1;
  for (const std::string& part : real) {
    int next = ops_.OpenAt(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) return HostFailed("openat", part), -1;
    fd.Reset(next);
  }
  return fd.Release();
}

// The directory a walk stands in, kept open as the walk moves: a step down
// opens just the child, any other move opens the path again from the root.
class HostDosFileSystem::DirCursor {
 public:
  DirCursor(HostDosFileSystem& fs, const Drive& drive)
      : fs_(fs), drive_(drive), fd_(fs.ops_, -1) {}

  // A descriptor of |real| (owned by the cursor), or -1.
  int Open(const HostPath& real) {
    if (fd_.ok() && real == at_) return fd_.get();
    bool step_down = fd_.ok() && real.size() == at_.size() + 1 &&
                     std::equal(at_.begin(), at_.end(), real.begin());
    int fd = step_down ? fs_.ops_.OpenAt(fd_.get(), real.back().c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)
                       : -1;
    if (fd < 0) fd = fs_.OpenRealDir(drive_, real);
    fd_.Reset(fd);
    at_ = real;
    return fd;
  }

 private:
  HostDosFileSystem& fs_;
  const Drive& drive_;
  UniqueFd fd_;
  HostPath at_;
};

bool HostDosFileSystem::StatReal(const Drive& drive, const HostPath& real, struct stat* st) {
  if (real.empty()) {
    const int root_fd = RootFd(drive);
    return (root_fd >= 0 && ops_.Fstat(root_fd, st) == 0) || HostFailed("fstat", "/");
  }
  HostPath parent(real.begin(), real.end() - 1);
  UniqueFd dir(ops_, OpenRealDir(drive, parent));
  if (!dir.ok()) return false;
  return ops_.FstatAt(dir.get(), real.back().c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ||
         HostFailed("fstatat", real.back());
}

// Follows a host path (a link's target) from |current| by exact names; ".."
// above the drive's root leaves the drive and fails.
bool HostDosFileSystem::WalkHostPath(const Drive& drive, HostPath current,
                                     const std::string& rest, int* links, HostPath* real) {
  DirCursor dir(*this, drive);
  for (const std::string& part : SplitOn(rest, IsSlash)) {
    if (part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    mode_t mode = 0;
    if (!StepInto(dir, drive, part, links, &current, &mode)) return false;
  }
  *real = std::move(current);
  return true;
}

bool HostDosFileSystem::StepInto(DirCursor& dir, const Drive& drive, const std::string& part,
                                 int* links, HostPath* current, mode_t* mode) {
  int dir_fd = dir.Open(*current);
  if (dir_fd < 0) return false;
  struct stat st {};
  if (ops_.FstatAt(dir_fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return HostFailed("fstatat", part);
  }
  *mode = st.st_mode;
  if (!S_ISLNK(st.st_mode)) {
    current->push_back(part);
    return true;
  }
  HostPath target;
  if (!ResolveLink(drive, *current, part, links, &target)) return false;
  *current = std::move(target);
  return true;
}

bool HostDosFileSystem::ResolveLink(const Drive& drive, const HostPath& parent,
                                    const std::string& name, int* links, HostPath* real) {
  if (++*links > kMaxLinks) return false;
  UniqueFd dir(ops_, OpenRealDir(drive, parent));
  if (!dir.ok()) return false;
  char buffer[PATH_MAX];
  ssize_t n = ops_.ReadLinkAt(dir.get(), name.c_str(), buffer, sizeof(buffer));
  if (n < 0) return HostFailed("readlinkat", name);
  if (static_cast<size_t>(n) >= sizeof(buffer)) return false;
  std::string target(buffer, static_cast<size_t>(n));
  if (target.empty()) return false;
  if (target[0] != '/') return WalkHostPath(drive, parent, target, links, real);
  // An absolute target counts only below the drive's real directory.
  const std::string& root = drive.root_real;
  std::string rest;
  if (root == "/") {
    rest = target;
  } else if (target == root) {
    rest = "";
  } else if (target.compare(0, root.size(), root) == 0 && target[root.size()] == '/') {
    rest = target.substr(root.size());
  } else {
    return false;
  }
  return WalkHostPath(drive, HostPath{}, rest, links, real);
}

// The real directory behind a walked path, and the real directory of every
// step on the way (|chain|, root first), which a link must not lead back to.
bool HostDosFileSystem::RealOfWalked(const Drive& drive, const HostPath& walked,
                                     HostPath* real, std::vector<HostPath>* chain) {
  HostPath current;
  int links = 0;
  if (chain != nullptr) chain->assign(1, current);
  DirCursor dir(*this, drive);
  for (const std::string& part : walked) {
    mode_t mode = 0;
    if (!StepInto(dir, drive, part, &links, &current, &mode)) return false;
    if (!S_ISLNK(mode) && !S_ISDIR(mode)) return false;
    if (chain != nullptr) chain->push_back(current);
  }
  *real = std::move(current);
  return true;
}

bool HostDosFileSystem::ListWalked(const Drive& drive, const HostPath& walked,
                                   Listing* listing) {
  std::vector<HostPath> chain;
  if (!RealOfWalked(drive, walked, &listing->real, &chain)) return false;
  UniqueFd dir(ops_, OpenRealDir(drive, listing->real));
  if (!dir.ok()) return false;
  listing->names = names_cache_.NamesOf(dir.get());
  if (!listing->names) return HostFailed("readdir", JoinHostPath(walked));
  listing->link_targets.clear();
  ShortNameTable& names = *listing->names;
  for (size_t i : names.MaybeLinks()) {
    const std::string& host = names.Host(i);
    struct stat st {};
    // Gone meanwhile, or of a kind unknown: left out.
    bool shown = ops_.FstatAt(dir.get(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (shown && S_ISLNK(st.st_mode)) {
      // Shown as its target when that is inside the drive and is no
      // directory this walk stands in already (which would make a tree
      // walk endless); any other link is left out.
      HostPath target;
      int links = 0;
      shown = ResolveLink(drive, listing->real, host, &links, &target) &&
              std::find(chain.begin(), chain.end(), target) == chain.end();
      if (shown) listing->link_targets.emplace(i, std::move(target));
    }
    names.SetShown(i, shown);
  }
  return true;
}

HostDosFileSystem::Entry HostDosFileSystem::EntryAt(Listing& listing, size_t index) {
  Entry entry;
  entry.host = listing.names->Host(index);
  entry.index = index;
  auto link = listing.link_targets.find(index);
  entry.link = link != listing.link_targets.end();
  if (entry.link) {
    entry.real = link->second;
  } else {
    entry.real = listing.real;
    entry.real.push_back(entry.host);
  }
  return entry;
}

bool HostDosFileSystem::Lookup(Listing* listing, const std::string& dos_name, Entry* found) {
  size_t index = listing->names->Find(dos_name);
  if (index == ShortNameTable::kNone) return false;
  *found = EntryAt(*listing, index);
  return true;
}

bool HostDosFileSystem::LoadStat(const Drive& drive, Entry* entry) {
  if (entry->have_stat) return true;
  if (!StatReal(drive, entry->real, &entry->st)) return false;
  entry->have_stat = true;
  return true;
}

bool HostDosFileSystem::ParseDosPath(const char* path, bool split_final, int* drive_index,
                                     HostPath* walked, std::string* final_name) {
  if (path == nullptr) return false;
  std::string_view text(path);
  int index = current_;
  if (text.size() >= 2 && text[1] == ':') {
    char letter = ToUpperAscii(text.substr(0, 1))[0];
    if (letter < 'A' || letter > 'Z') return false;
    index = letter - 'A';
    text.remove_prefix(2);
  }
  if (index < 0 || !drives_[static_cast<size_t>(index)].mapped) return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  bool absolute = !text.empty() && IsSeparator(text[0]);
  std::vector<std::string> parts = SplitOn(text, IsSeparator);
  if (split_final) {
    if (parts.empty() || IsSeparator(text.back())) return false;
    *final_name = parts.back();
    parts.pop_back();
  }
  HostPath current = absolute ? HostPath{} : drive.cwd;
  for (const std::string& part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (current.empty()) return false;
      current.pop_back();
      continue;
    }
    Listing listing;
    if (!ListWalked(drive, current, &listing)) return false;
    Entry found;
    if (!Lookup(&listing, part, &found)) return false;
    if (!LoadStat(drive, &found) || !S_ISDIR(found.st.st_mode)) return false;
    current.push_back(found.host);
  }
  *drive_index = index;
  *walked = std::move(current);
  return true;
}

bool HostDosFileSystem::ListParentOf(const char* path, int* drive_index, Listing* listing,
                                     std::string* final_name) {
  HostPath walked;
  if (!ParseDosPath(path, true, drive_index, &walked, final_name)) return false;
  return ListWalked(drives_[static_cast<size_t>(*drive_index)], walked, listing);
}

bool HostDosFileSystem::UnlinkIn(const Drive& drive, const HostPath& dir_real,
                                 const std::string& name, int flags) {
  UniqueFd dir(ops_, OpenRealDir(drive, dir_real));
  if (!dir.ok()) return false;
  return ops_.UnlinkAt(dir.get(), name.c_str(), flags) == 0 || HostFailed("unlinkat", name);
}

bool HostDosFileSystem::ValidNewName(const std::string& host_name) {
  const std::string prefix = kTempPrefix;
  return !host_name.empty() && host_name != "." && host_name != ".." &&
         host_name.size() <= NAME_MAX && host_name.find('/') == std::string::npos &&
         host_name.compare(0, prefix.size(), prefix) != 0;
}

bool HostDosFileSystem::OnReadOnlyDrive(const char* path) {
  if (path == nullptr) return false;
  int index = current_;
  if (path[0] != '\0' && path[1] == ':') {
    char letter = ToUpperAscii(std::string(1, path[0]))[0];
    index = (letter >= 'A' && letter <= 'Z') ? letter - 'A' : -1;
  }
  if (index < 0 || !drives_[static_cast<size_t>(index)].read_only) return false;
  errno = EROFS;
  last_error_ = std::string("drive ") + static_cast<char>('A' + index) + ": is read-only";
  return true;
}

bool HostDosFileSystem::FindFirst(const char* pattern, uint8_t attribute_mask,
                                  DosFindRecord* record) {
  record->matches.clear();
  record->next = 0;
  if (pattern == nullptr) return false;
  std::string text(pattern);
  size_t start = (text.size() >= 2 && text[1] == ':') ? 2 : 0;
  size_t cut = text.find_last_of("\\/");
  if (cut == std::string::npos || cut < start) cut = start;
  else ++cut;
  std::string dir_part = text.substr(0, cut);
  std::string name = text.substr(cut);
  if (name.empty()) return false;

  int index = -1;
  HostPath walked;
  if (!ParseDosPath(dir_part.c_str(), false, &index, &walked, nullptr)) return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  bool wild = HasDosWildcards(name);
  Listing listing;
  if (!ListWalked(drive, walked, &listing)) return false;  // unreadable: nothing

  auto offer = [&](const std::string& short_name, const std::string& host,
                   const struct stat& st) {
    DosDirEntry entry = MakeDirEntry(short_name, host, st);
    if (drive.read_only) entry.attribute |= kAttrReadOnly;
    if (MaskAdmits(entry.attribute, attribute_mask)) record->matches.push_back(entry);
  };
  if (!walked.empty()) {
    // A subdirectory begins with "." and "..", as on DOS.
    struct stat st {};
    if ((!wild && name == ".") || (wild && MatchesDosPattern(name, "."))) {
      if (StatReal(drive, listing.real, &st)) offer(".", ".", st);
    }
    if ((!wild && name == "..") || (wild && MatchesDosPattern(name, ".."))) {
      HostPath parent_walked(walked.begin(), walked.end() - 1);
      HostPath parent_real;
      if (RealOfWalked(drive, parent_walked, &parent_real, nullptr) &&
          StatReal(drive, parent_real, &st)) {
        offer("..", "..", st);
      }
    }
  }
  if (wild) {
    // Entries that are no links are read through the directory itself.
    UniqueFd dir(ops_, OpenRealDir(drive, listing.real));
    if (!dir.ok()) return false;
    ShortNameTable& names = *listing.names;
    for (size_t i : names.InShortNameOrder()) {
      const std::string& short_name = names.ShortName(i);
      if (!MatchesDosPattern(name, short_name)) continue;
      if (listing.link_targets.count(i) != 0) {
        Entry entry = EntryAt(listing, i);
        if (LoadStat(drive, &entry)) offer(short_name, entry.host, entry.st);
        continue;
      }
      struct stat st {};
      if (ops_.FstatAt(dir.get(), names.Host(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        offer(short_name, names.Host(i), st);
      }
    }
  } else if (name != "." && name != "..") {
    Entry entry;
    if (Lookup(&listing, name, &entry) && LoadStat(drive, &entry)) {
      offer(listing.names->ShortName(entry.index), entry.host, entry.st);
    }
  }
  return FindNext(record);
}

bool HostDosFileSystem::FindNext(DosFindRecord* record) {
  if (record->next >= record->matches.size()) return false;
  static_cast<DosDirEntry&>(*record) = record->matches[record->next++];
  return true;
}

bool HostDosFileSystem::ChangeDir(const char* path) {
  if (path == nullptr) return false;
  std::string_view text(path);
  if (text.empty() || (text.size() == 2 && text[1] == ':')) return false;
  int index = -1;
  HostPath walked;
  if (!ParseDosPath(path, false, &index, &walked, nullptr)) return false;
  Drive& drive = drives_[static_cast<size_t>(index)];
  HostPath real;
  if (!RealOfWalked(drive, walked, &real, nullptr)) return false;
  UniqueFd dir(ops_, OpenRealDir(drive, real));
  if (!dir.ok()) return false;
  drive.cwd = std::move(walked);
  return true;
}

bool HostDosFileSystem::MakeDir(const char* path) {
  if (OnReadOnlyDrive(path)) return false;
  int index = -1;
  Listing listing;
  std::string name;
  if (!ListParentOf(path, &index, &listing, &name)) return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  Entry taken;
  if (Lookup(&listing, name, &taken)) return false;  // by a file or a directory
  std::string host_name = Latin1ToUtf8(name);
  if (!ValidNewName(host_name)) return false;
  UniqueFd dir(ops_, OpenRealDir(drive, listing.real));
  if (!dir.ok()) return false;
  return ops_.MkdirAt(dir.get(), host_name.c_str(), 0777) == 0 ||
         HostFailed("mkdirat", host_name);
}

bool HostDosFileSystem::RemoveDir(const char* path) {
  if (OnReadOnlyDrive(path)) return false;
  if (path == nullptr || *path == '\0') return false;
  int index = -1;
  HostPath walked;
  if (!ParseDosPath(path, false, &index, &walked, nullptr)) return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  if (walked.empty() || walked == drive.cwd) return false;  // a root, a current directory
  HostPath parent_walked(walked.begin(), walked.end() - 1);
  Listing listing;
  if (!ListWalked(drive, parent_walked, &listing)) return false;
  size_t found_at = listing.names->FindHost(walked.back());
  if (found_at == ShortNameTable::kNone) return false;
  const Entry found = EntryAt(listing, found_at);
  const Entry* entry = &found;
  if (entry->real.empty()) return false;
  HostPath cwd_real;
  if (RealOfWalked(drive, drive.cwd, &cwd_real, nullptr) && cwd_real == entry->real) {
    return false;
  }
  if (entry->link) {
    // The link goes, as an empty directory would; the directory it shows
    // stays under its own name, with whatever is in it.
    RemoveStaleTemps(drive, entry->real);
    UniqueFd target(ops_, OpenRealDir(drive, entry->real));
    std::vector<HostDirName> names;
    if (!target.ok() || !ops_.ListDir(target.get(), &names)) return false;
    if (!names.empty()) {
      errno = ENOTEMPTY;
      return HostFailed("unlinkat", entry->host);
    }
    return UnlinkIn(drive, listing.real, entry->host, 0);
  }
  // Drives may overlap (one drive's directory inside another's): a drive's
  // own directory stays, whichever drive asks.
  struct stat st {};
  if (!StatReal(drive, entry->real, &st) || IsDriveRoot(st)) return false;
  RemoveStaleTemps(drive, entry->real);
  return UnlinkIn(drive, listing.real, entry->host, AT_REMOVEDIR);
}

bool HostDosFileSystem::DeleteFile(const char* path) {
  if (OnReadOnlyDrive(path)) return false;
  int index = -1;
  Listing listing;
  std::string name;
  if (!ListParentOf(path, &index, &listing, &name)) return false;
  if (name == "." || name == "..") return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  Entry entry;
  if (!Lookup(&listing, name, &entry) || !LoadStat(drive, &entry)) return false;
  if (S_ISDIR(entry.st.st_mode) || (entry.st.st_mode & S_IWUSR) == 0) return false;
  // The entry named goes: for a link that is the link alone, so that the
  // file it shows keeps its data under its own name.
  return UnlinkIn(drive, listing.real, entry.host, 0);
}

void HostDosFileSystem::SelectDisk(int drive) {
  if (drive >= 0 && drive < 26 && drives_[static_cast<size_t>(drive)].mapped) current_ = drive;
}

int HostDosFileSystem::CurrentDisk() { return current_; }

bool HostDosFileSystem::CurrentDirText(char* text, size_t capacity) {
  if (current_ < 0 || capacity == 0) return false;
  const Drive& drive = drives_[static_cast<size_t>(current_)];
  std::string result = std::string(1, static_cast<char>('A' + current_)) + ":\\";
  HostPath walked;
  for (size_t i = 0; i < drive.cwd.size(); ++i) {
    const std::string& host = drive.cwd[i];
    std::string short_name;
    Listing listing;
    if (ListWalked(drive, walked, &listing)) {
      size_t index = listing.names->FindHost(host);
      if (index != ShortNameTable::kNone) short_name = listing.names->ShortName(index);
    }
    // A directory gone meanwhile still shows in DOS form.
    if (short_name.empty()) short_name = AssignShortNames({host})[0];
    if (i > 0) result += '\\';
    result += short_name;
    walked.push_back(host);
  }
  if (result.size() + 1 > capacity) return false;
  std::memcpy(text, result.c_str(), result.size() + 1);
  return true;
}

DosLocation HostDosFileSystem::SaveLocation() {
  DosLocation location;
  location.drive = current_;
  for (const Drive& drive : drives_) location.directories.push_back(JoinHostPath(drive.cwd));
  return location;
}

void HostDosFileSystem::RestoreLocation(const DosLocation& location) {
  SelectDisk(location.drive);
  for (size_t i = 0; i < drives_.size() && i < location.directories.size(); ++i) {
    if (drives_[i].mapped) drives_[i].cwd = SplitOn(location.directories[i], IsSlash);
  }
}

std::unique_ptr<DosFile> HostDosFileSystem::OpenForRead(const char* path) {
  int index = -1;
  Listing listing;
  std::string name;
  if (!ListParentOf(path, &index, &listing, &name)) return nullptr;
  if (name == "." || name == "..") return nullptr;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  Entry found;
  if (!Lookup(&listing, name, &found)) return nullptr;
  Entry* entry = &found;
  if (!LoadStat(drive, entry) || !S_ISREG(entry->st.st_mode)) return nullptr;
  HostPath parent(entry->real.begin(), entry->real.end() - 1);
  UniqueFd dir(ops_, OpenRealDir(drive, parent));
  if (!dir.ok()) return nullptr;
  // O_NONBLOCK: should a fifo have taken the file's place, the open must
  // not wait for a writer.
  UniqueFd fd(ops_, ops_.OpenAt(dir.get(), entry->real.back().c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!fd.ok()) return HostFailed("openat", entry->real.back()), nullptr;
  struct stat st {};
  if (ops_.Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_unique<HostDosFile>(ops_, fd.Release(), HostDosFile::Kind::kRead);
}

std::unique_ptr<DosFile> HostDosFileSystem::CreateForWrite(const char* path) {
  if (OnReadOnlyDrive(path)) return nullptr;
  int index = -1;
  Listing listing;
  std::string name;
  if (!ListParentOf(path, &index, &listing, &name)) return nullptr;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  Entry found;
  Entry* entry = Lookup(&listing, name, &found) ? &found : nullptr;
  if (entry == nullptr) {
    std::string host_name = Latin1ToUtf8(name);
    if (!ValidNewName(host_name)) return nullptr;
    UniqueFd dir(ops_, OpenRealDir(drive, listing.real));
    if (!dir.ok()) return nullptr;
    int fd = ops_.OpenAt(dir.get(), host_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return HostFailed("openat", host_name), nullptr;
    return std::make_unique<HostDosFile>(ops_, fd, HostDosFile::Kind::kNewFile);
  }

  // Replacing: only a regular file the owner may write, and one this process
  // could write in place (the rename alone would not ask).
  if (!LoadStat(drive, entry) || !S_ISREG(entry->st.st_mode) ||
      (entry->st.st_mode & S_IWUSR) == 0) {
    return nullptr;
  }
  HostPath parent(entry->real.begin(), entry->real.end() - 1);
  const std::string& target = entry->real.back();
  UniqueFd dir(ops_, OpenRealDir(drive, parent));
  if (!dir.ok()) return nullptr;
  {
    UniqueFd probe(ops_, ops_.OpenAt(dir.get(), target.c_str(),
                                     O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (!probe.ok()) return HostFailed("openat", target), nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = TempName(++temp_counter_);
    int fd = ops_.OpenAt(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return HostFailed("openat", temp), nullptr;
    }
    // The replacement keeps the old file's permissions.
    ops_.Fchmod(fd, entry->st.st_mode & 0777);
    return std::make_unique<HostDosFile>(ops_, fd, HostDosFile::Kind::kReplacement,
                                         dir.Release(), temp, target);
  }
  return nullptr;
}
