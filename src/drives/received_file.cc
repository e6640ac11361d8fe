// The files the workstation reads and writes: a buffered stream over one
// descriptor, a new file made at once, and a replacement written beside the
// old file under a temporary name that takes its place only on commit.
#include "drives/host_dos_fs.h"

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "drives/confined_path.h"
#include "wire/wire_format.h"

namespace {

// What a stream buffers until SetBuffer gives it the transfer size.
constexpr size_t kDefaultBuffer = 4096;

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
const std::string& TempHostTag(HostFileOps& ops) {
  static const std::string tag = [&ops] {
    std::string host = ops.HostName().substr(0, 64);
    if (host.empty()) host = "localhost";
    std::string cleaned;
    for (char c : host) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.';
      cleaned.push_back(plain ? c : '_');
    }
    return cleaned;
  }();
  return tag;
}

// ".glimbrel-tmp-HOST-PID-N", N counting this process's replacements.
std::string TempName(HostFileOps& ops, unsigned counter) {
  return std::string(HostDosFileSystem::kTempPrefix) + TempHostTag(ops) + "-" +
         std::to_string(ops.ProcessId()) + "-" + std::to_string(counter);
}

// Whether |name| is a temporary file that a Glimbrel on this host left
// behind when it ended without cleaning up: its process is gone, or it is
// this process's own and no replacement holds it. A live process's file
// (another Glimbrel serving the same tree) and another host's are kept.
bool IsStaleTemp(HostFileOps& ops, const std::string& name) {
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t counter_dash = name.rfind('-');
  if (counter_dash == std::string::npos || counter_dash <= prefix.size()) return false;
  const size_t pid_dash = name.rfind('-', counter_dash - 1);
  if (pid_dash == std::string::npos || pid_dash < prefix.size()) return false;
  if (name.compare(prefix.size(), pid_dash - prefix.size(), TempHostTag(ops)) != 0 ||
      pid_dash - prefix.size() != TempHostTag(ops).size()) {
    return false;
  }
  const std::string digits = name.substr(pid_dash + 1, counter_dash - pid_dash - 1);
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 0) return false;
  if (pid == ops.ProcessId()) return !IsPendingTemp(name);
  return ops.ProcessGone(pid);
}

// A buffered stream over one descriptor. A replacement is written to a
// temporary file that takes the old one's place only in Commit().
class HostDosFile : public DosFile {
 public:
  enum class Kind { kRead, kNewFile, kReplacement };

  HostDosFile(HostFileOps& ops, int fd, Kind kind, int dir_fd = -1,
              std::string temp_name = "", std::string final_name = "")
      : ops_(ops), fd_(fd), kind_(kind), dir_fd_(dir_fd),
        temp_name_(std::move(temp_name)), final_name_(std::move(final_name)),
        backup_name_(temp_name_ + ".old") {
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
  // owner, group, mode and links (CopyIntoOldFile).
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

  // The old bytes go first into a second temporary file, on the disk before
  // the old file is touched, and are put back should the copy fail (a full
  // disk, an I/O error), so that both links show the old file again. Only
  // when putting them back fails as well does that file stay, holding them.
  bool CopyIntoOldFile(int target_fd, const struct stat& old) {
    UniqueFd in(ops_, ops_.OpenAt(dir_fd_, temp_name_.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    off_t kept = 0;
    if (!in.ok() || !KeepOldBytes(old, &kept)) return false;
    off_t length = 0;
    bool ok = CopyBytes(in.get(), target_fd, &length) && ops_.Ftruncate(target_fd, length) == 0;
    // New contents run as no one: set-user and set-group bits go, as on any
    // unprivileged write (and as the rename drops them).
    if (ok && SetsIds(old)) ops_.Fchmod(target_fd, old.st_mode & 0777);
    ok = ok && ops_.Fsync(target_fd) == 0;
    if (ok || PutOldBytesBack(target_fd, kept, old)) {
      ops_.UnlinkAt(dir_fd_, backup_name_.c_str(), 0);
    }
    return ok;
  }

  // Copies the old file, opened anew for reading and checked to be the
  // file judged, into the backup file; |kept| is its length.
  bool KeepOldBytes(const struct stat& old, off_t* kept) {
    UniqueFd reader(
        ops_, ops_.OpenAt(dir_fd_, final_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    struct stat st {};
    if (!reader.ok() || ops_.Fstat(reader.get(), &st) != 0 || st.st_dev != old.st_dev ||
        st.st_ino != old.st_ino) {
      return false;
    }
    const int fd =
        ops_.OpenAt(dir_fd_, backup_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = CopyBytes(reader.get(), fd, kept) && ops_.Fsync(fd) == 0;
    ok = ops_.Close(fd) == 0 && ok;
    if (!ok) ops_.UnlinkAt(dir_fd_, backup_name_.c_str(), 0);
    return ok;
  }

  // Writes the |kept| old bytes over the old file again, from its start.
  // Cut to that length first, so that what the new data took is free again.
  bool PutOldBytesBack(int target_fd, off_t kept, const struct stat& old) {
    UniqueFd backup(ops_, ops_.OpenAt(dir_fd_, backup_name_.c_str(), O_RDONLY | O_NOFOLLOW, 0));
    off_t length = 0;
    const bool ok = backup.ok() && ops_.Ftruncate(target_fd, kept) == 0 &&
                    ops_.Lseek(target_fd, 0, SEEK_SET) == 0 &&
                    CopyBytes(backup.get(), target_fd, &length) && length == kept &&
                    ops_.Fsync(target_fd) == 0;
    if (ok && SetsIds(old)) ops_.Fchmod(target_fd, old.st_mode & 07777);
    return ok;
  }

  static bool SetsIds(const struct stat& st) { return (st.st_mode & (S_ISUID | S_ISGID)) != 0; }

  // Copies from |from|'s position to its end to |to|'s position; |length| is
  // how much.
  bool CopyBytes(int from, int to, off_t* length) {
    uint8_t chunk[16384];
    *length = 0;
    for (;;) {
      ssize_t got = ops_.Read(from, chunk, sizeof(chunk));
      if (got < 0) return false;
      if (got == 0) return true;
      for (ssize_t at = 0; at < got;) {
        ssize_t written = ops_.Write(to, chunk + at, static_cast<size_t>(got - at));
        if (written <= 0) return false;
        at += written;
      }
      *length += got;
    }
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
  std::string backup_name_;  // the old bytes while the copy runs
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

// Removes the temporary files that ended Glimbrels left in |dir_real|, so
// that a directory that lists as empty can be removed.
void HostDosFileSystem::RemoveStaleTemps(const Drive& drive, const HostPath& dir_real) {
  UniqueFd dir(ops_, OpenRealDir(drive, dir_real));
  std::vector<HostDirName> names;
  if (!dir.ok() || !ops_.ListDir(dir.get(), &names)) return;
  for (const HostDirName& name : names) {
    struct stat st {};
    if (IsStaleTemp(ops_, name.name) &&
        ops_.FstatAt(dir.get(), name.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      ops_.UnlinkAt(dir.get(), name.name.c_str(), 0);
    }
  }
}

void HostDosFileSystem::AbandonReplacements() {
  for (PendingTemp& slot : pendingTemps) {
    if (slot.used == 0) continue;
    ops_.UnlinkAt(slot.dir_fd, slot.name, 0);
    slot.used = 0;
  }
}

bool HostDosFileSystem::UnlinkIn(const Drive& drive, const HostPath& dir_real,
                                 const std::string& name, int flags) {
  UniqueFd dir(ops_, OpenRealDir(drive, dir_real));
  if (!dir.ok()) return false;
  return ops_.UnlinkAt(dir.get(), name.c_str(), flags) == 0 || HostFailed("unlinkat", name);
}

std::unique_ptr<DosFile> HostDosFileSystem::OpenForRead(const char* path) {
  Named named;
  if (!ResolveNamed(path, Purpose::kRead, &named) || named.found != Found::kEntry) {
    return nullptr;
  }
  const Drive& drive = drives_[static_cast<size_t>(named.drive)];
  Entry* entry = &named.entry;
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
  Named named;
  if (!ResolveNamed(path, Purpose::kChange, &named) || named.found == Found::kRefused) {
    return nullptr;
  }
  const Drive& drive = drives_[static_cast<size_t>(named.drive)];
  Entry* entry = &named.entry;
  if (named.found == Found::kAbsent) {
    std::string host_name = Latin1ToUtf8(named.name);
    if (!visibility_.NewNameUsable(host_name)) return nullptr;
    UniqueFd dir(ops_, OpenRealDir(drive, named.listing.real));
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
    std::string temp = TempName(ops_, ++temp_counter_);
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
