#include "fuzz/fuzz_harness.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>

#include "link/transfer_buffer.h"
#include "wire/wire_format.h"
#include "platform/platform.h"
#include "serial/link_settings.h"
#include "serial/tick_clock.h"
#include "testing/fake_host_file_ops.h"
#include "testing/scoped_temp_dir.h"

namespace fs = std::filesystem;

void FuzzCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// ---------------------------------------------------------------- the line

void FuzzLine::ReleaseChunk() {
  const uint8_t tag = data_[at_++];
  const bool block = tag >= 0x80;
  size_t n = tag;
  if (block) n = at_ < size_ ? data_[at_++] : 0;
  const size_t take = n < size_ - at_ ? n : size_ - at_;
  std::vector<uint8_t> bytes(data_ + at_, data_ + at_ + take);
  at_ += take;
  if (block && bytes.size() >= 2) {
    bytes = BlockFrame(bytes.data(), bytes.size());
    if ((tag & 0x01) != 0) bytes.push_back(AckByte);
  }
  Arrive(bytes);
}

LineWaitResult FuzzLine::WaitReadable(int64_t timeout_us) {
  // An empty chunk lets a timed wait run out; before a wait without limit it
  // only means that the next chunk comes.
  bool released = false;
  while (PendingInput() == 0 && at_ < size_) {
    ReleaseChunk();
    released = true;
    if (timeout_us >= 0) break;
  }
  if (PendingInput() == 0 && at_ >= size_ &&
      (timeout_us < 0 || (!released && ++idle_waits_ > kIdleWaitsAfterEnd))) {
    FuzzCheck(++closings_ <= kMaxClosings, "Glimbrel keeps waiting after the input ended");
    idle_waits_ = 0;
    // The quit command, its '?', length and key each taken as Glimbrel asks
    // for them, ends a wait for a command; zeros end any receive, as a frame
    // of zeros carries the right sum.
    std::vector<uint8_t> closing(3 + kMaxBlock + 2, 0);
    closing[0] = ReadyByte;
    closing[1] = 1;
    closing[2] = kKeyQuit;
    Arrive(closing);
  }
  return FakeSerialLine::WaitReadable(timeout_us);
}

// --------------------------------------------------------- confined calls

namespace {

std::string PathOfFd(int fd) {
  if (fd == AT_FDCWD) {
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return std::string();
  target[n] = '\0';
  std::string path(target);
  // A file removed while open still lies where it was.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

void ConfinedFileOps::RequireInside(const char* call, const std::string& path) const {
  const std::string normal = fs::path(path).lexically_normal().string();
  for (const std::string& root : roots_) {
    if (normal == root) return;
    if (normal.size() > root.size() && normal.compare(0, root.size(), root) == 0 &&
        normal[root.size()] == '/')
      return;
  }
  std::fprintf(stderr, "fuzz: %s reaches outside the drives: \"%s\"\n", call, path.c_str());
  std::abort();
}

std::string ConfinedFileOps::CheckedTarget(const char* call, int dir_fd, const char* name,
                                           bool follows_links) const {
  if (name == nullptr) {
    std::fprintf(stderr, "fuzz: %s without a name\n", call);
    std::abort();
  }
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const std::string dir = PathOfFd(dir_fd);
    if (dir.empty() || dir[0] != '/') {
      std::fprintf(stderr, "fuzz: %s relative to a descriptor %d of no path\n", call, dir_fd);
      std::abort();
    }
    path = dir + "/" + name;
  }
  RequireInside(call, path);
  if (follows_links) {
    // Where a link would take the call: an existing target must lie inside;
    // a dangling link is refused outright (the call could create its target).
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char real[PATH_MAX];
      if (realpath(path.c_str(), real) == nullptr) {
        std::fprintf(stderr, "fuzz: %s follows a dangling link \"%s\"\n", call, path.c_str());
        std::abort();
      }
      RequireInside(call, real);
    }
  }
  return path;
}

void ConfinedFileOps::CheckFd(const char* call, int fd) const {
  const std::string path = PathOfFd(fd);
  if (path.empty()) return;  // not open: the call fails with EBADF
  RequireInside(call, path);
}

int ConfinedFileOps::OpenAt(int dir_fd, const char* name, int flags, mode_t mode) {
  CheckedTarget("openat", dir_fd, name, (flags & O_NOFOLLOW) == 0);
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) dirty = true;
  const int fd = target().OpenAt(dir_fd, name, flags, mode);
  if (fd >= 0) CheckFd("openat (result)", fd);
  return fd;
}

ssize_t ConfinedFileOps::Read(int fd, void* buffer, size_t n) {
  CheckFd("read", fd);
  return target().Read(fd, buffer, n);
}

ssize_t ConfinedFileOps::Write(int fd, const void* data, size_t n) {
  CheckFd("write", fd);
  dirty = true;
  return target().Write(fd, data, n);
}

int ConfinedFileOps::Fsync(int fd) {
  CheckFd("fsync", fd);
  return target().Fsync(fd);
}

int ConfinedFileOps::Fchmod(int fd, mode_t mode) {
  CheckFd("fchmod", fd);
  dirty = true;
  return target().Fchmod(fd, mode);
}

int ConfinedFileOps::Fchown(int fd, uid_t owner, gid_t group) {
  CheckFd("fchown", fd);
  dirty = true;
  return target().Fchown(fd, owner, group);
}

int ConfinedFileOps::Ftruncate(int fd, off_t length) {
  CheckFd("ftruncate", fd);
  dirty = true;
  return target().Ftruncate(fd, length);
}

off_t ConfinedFileOps::Lseek(int fd, off_t offset, int whence) {
  CheckFd("lseek", fd);
  return target().Lseek(fd, offset, whence);
}

int ConfinedFileOps::Fstat(int fd, struct stat* st) {
  CheckFd("fstat", fd);
  return target().Fstat(fd, st);
}

int ConfinedFileOps::FstatAt(int dir_fd, const char* name, struct stat* st, int flags) {
  CheckedTarget("fstatat", dir_fd, name, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return target().FstatAt(dir_fd, name, st, flags);
}

ssize_t ConfinedFileOps::ReadLinkAt(int dir_fd, const char* name, char* buffer, size_t n) {
  CheckedTarget("readlinkat", dir_fd, name, false);
  return target().ReadLinkAt(dir_fd, name, buffer, n);
}

int ConfinedFileOps::MkdirAt(int dir_fd, const char* name, mode_t mode) {
  CheckedTarget("mkdirat", dir_fd, name, false);
  dirty = true;
  return target().MkdirAt(dir_fd, name, mode);
}

int ConfinedFileOps::UnlinkAt(int dir_fd, const char* name, int flags) {
  CheckedTarget("unlinkat", dir_fd, name, false);
  dirty = true;
  return target().UnlinkAt(dir_fd, name, flags);
}

int ConfinedFileOps::RenameAt(int old_dir_fd, const char* old_name, int new_dir_fd,
                              const char* new_name) {
  CheckedTarget("renameat (from)", old_dir_fd, old_name, false);
  CheckedTarget("renameat (to)", new_dir_fd, new_name, false);
  dirty = true;
  return target().RenameAt(old_dir_fd, old_name, new_dir_fd, new_name);
}

bool ConfinedFileOps::ListDir(int dir_fd, std::vector<HostDirName>* names) {
  CheckFd("listdir", dir_fd);
  return target().ListDir(dir_fd, names);
}

// ----------------------------------------------------------- the drives

namespace {

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The scratch tree: drives c/ and d/, and beside them a directory that no
// call may reach, with links into it from inside drive C:.
struct DriveTree {
  ScopedTempDir scratch{"glimbrel-fuzz"};
  std::string root;
  std::string c;
  std::string d;

  DriveTree() {
    FuzzCheck(!scratch.path().empty(), "cannot make the scratch directory");
    char real[PATH_MAX];
    FuzzCheck(realpath(scratch.path().c_str(), real) != nullptr,
              "cannot resolve the scratch directory");
    root = real;
    c = root + "/c";
    d = root + "/d";
    std::error_code ignored;
    fs::create_directories(root + "/outside", ignored);
    WriteFile(root + "/outside/secret.txt", kSecret);
    Rebuild();
  }

  // True while nothing beside the drives has changed: the scratch root holds
  // the two drives and the forbidden directory, and that holds its one file
  // as it was. Catches what might reach past the checked host calls.
  bool OutsideUntouched() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    if (names != std::vector<std::string>{"c", "d", "outside"}) return false;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root + "/outside", error)) {
      (void)entry;
      ++count;
    }
    std::ifstream in(root + "/outside/secret.txt", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    return count == 1 && content == kSecret;
  }

  static constexpr const char* kSecret = "not for the workstation\n";

  void Rebuild() {
    std::error_code ignored;
    fs::remove_all(c, ignored);
    fs::remove_all(d, ignored);
    fs::create_directories(c + "/DOCS/DEEP", ignored);
    fs::create_directories(d, ignored);
    WriteFile(c + "/README.TXT", "line one\nline two\n\nend\n");
    WriteFile(c + "/data.bin", std::string("\x00\x01\xff\r\n\x1a", 6) + std::string(600, 'x'));
    WriteFile(c + "/A Long File Name.text", "long name\n");
    WriteFile(c + "/readme.txt.bak", "two dots\n");
    WriteFile(c + "/DOCS/NOTES.TXT", "notes\n");
    WriteFile(c + "/DOCS/DEEP/X", "");
    WriteFile(c + "/LOCKED.TXT", "read-only\n");
    fs::permissions(c + "/LOCKED.TXT", fs::perms::owner_read | fs::perms::group_read,
                    ignored);
    WriteFile(d + "/ONE.TXT", "1\n");
    fs::create_symlink(root + "/outside/secret.txt", c + "/SECRET.TXT", ignored);
    fs::create_directory_symlink(root + "/outside", c + "/OUT", ignored);
    fs::create_directory_symlink("..", c + "/DOCS/UP", ignored);
    fs::create_symlink("DOCS/NOTES.TXT", c + "/NOTELINK.TXT", ignored);
  }
};

DriveTree& Tree() {
  static DriveTree tree;
  return tree;
}

FakeHostFileOps& Faults() {
  static FakeHostFileOps faults;
  return faults;
}

ConfinedFileOps& Ops() {
  static ConfinedFileOps ops(Faults(), {Tree().c, Tree().d});
  return ops;
}

int OpenFdCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count - 1;  // the listing's own descriptor
}

}  // namespace

FuzzRun::FuzzRun(const uint8_t* chunks, size_t size) : line_(&clock_, chunks, size) {
  DriveTree& tree = Tree();
  ConfinedFileOps& ops = Ops();
  if (ops.dirty) {
    tree.Rebuild();
    ops.dirty = false;
  }
  Faults().ClearFaults();
  fds_before_ = OpenFdCount();
  files_ = std::make_unique<HostDosFileSystem>(ops);
  std::string error;
  FuzzCheck(files_->AddDrive('C', tree.c, &error), "cannot add drive C:");
  FuzzCheck(files_->AddDrive('D', tree.d, &error), "cannot add drive D:");
  console_.terminal = false;
  Platform.line = &line_;
  Platform.clock = &clock_;
  Platform.console = &console_;
  Platform.files = files_.get();
  LinkSettings = LinkSettingsData{};
  std::memset(TransferBuffer, 0, sizeof TransferBuffer);
  HookTimer();
  ResetTickCount();
}

FakeHostFileOps& FuzzRun::faults() { return Faults(); }

FuzzRun::~FuzzRun() {
  // For looking at what an input does: the log and every byte sent.
  if (std::getenv("GLIMBREL_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "%s\n-- sent %zu bytes:", console_.output.c_str(),
                 line_.written.size());
    for (uint8_t b : line_.written)
      std::fprintf(stderr, b >= 0x20 && b < 0x7F ? " %c" : " %02X", b);
    std::fprintf(stderr, "\n-- input %s\n", line_.exhausted() ? "used up" : "left over");
  }
  Platform = PlatformServices{};
  files_.reset();
  // Every file and directory a run opened is closed again, on every way out.
  FuzzCheck(OpenFdCount() == fds_before_, "a host descriptor was left open");
  FuzzCheck(Tree().OutsideUntouched(), "something outside the drives changed");
}
