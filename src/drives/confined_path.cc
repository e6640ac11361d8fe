// Where a DOS path may lead on the host: the security boundary of the DOS
// view. Every host name is reached from a drive's own directory, one
// component at a time, with O_NOFOLLOW; ".." never climbs above the drive's
// root; a symbolic link is followed by reading it and walking its target
// the same way, an absolute target only below the drive's real directory,
// and at most kMaxLinks links in one resolution. No step, of a path or of
// a link's target, passes through a name that does not exist for the
// workstation (visibility.h): EntryVisible below is the whole rule.
#include "drives/host_dos_fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "drives/confined_path.h"
#include "wire/dos_name_rules.h"

namespace {

// Symbolic links followed in all while resolving one name, as the kernel
// allows: a count of the whole resolution, not of nesting, so that links
// whose targets name many links cannot make the work grow without end.
constexpr int kMaxLinks = 40;

}  // namespace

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

bool HostDosFileSystem::EntryVisible(const Drive& drive, int dir_fd, const HostPath& dir,
                                     const std::string& name,
                                     const std::vector<HostPath>& chain, bool* is_link,
                                     HostPath* link_target) {
  *is_link = false;
  if (!visibility_.NameVisible(name)) return false;
  struct stat st {};
  // Gone meanwhile, or of a kind unknown: left out.
  if (ops_.FstatAt(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  // A link is its target when that is inside the drive, reached through
  // visible names only, and no directory this walk stands in already
  // (which would make a tree walk endless); any other link is left out.
  *is_link = true;
  int links = 0;
  return ResolveLink(drive, dir, name, &links, link_target) &&
         std::find(chain.begin(), chain.end(), *link_target) == chain.end();
}

bool HostDosFileSystem::StepInto(DirCursor& dir, const Drive& drive, const std::string& part,
                                 int* links, HostPath* current, mode_t* mode) {
  if (!visibility_.NameVisible(part)) return false;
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
    if (Lookup(&listing, part, &found) != Found::kEntry) return false;
    if (!LoadStat(drive, &found) || !S_ISDIR(found.st.st_mode)) return false;
    current.push_back(found.host);
  }
  *drive_index = index;
  *walked = std::move(current);
  return true;
}
