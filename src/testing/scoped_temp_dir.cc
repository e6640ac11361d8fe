#include "testing/scoped_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/file_bytes.h"
#include "testing/temp_pattern.h"

namespace {

// Makes a directory entry removable by its owner, and removes it.
bool RemoveAt(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  // A test may have taken away our rights to make a fault: give them back.
  fchmodat(dirfd, name, 0700, 0);
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    ok = RemoveAt(fd, entry->d_name) && ok;
  }
  closedir(dir);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

bool RemoveTree(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str()); }

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  std::string pattern = TempPattern(prefix);
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() { Remove(); }

bool ScopedTempDir::Remove() {
  if (path_.empty()) return true;
  const bool removed = RemoveTree(path_);
  path_.clear();
  return removed;
}

std::string ScopedTempDir::Path(const std::string& relative) const {
  return path_ + "/" + relative;
}

bool ScopedTempDir::WriteFile(const std::string& relative, const std::string& contents) const {
  const std::string full = Path(relative);
  for (size_t slash = full.find('/', path_.size() + 1); slash != std::string::npos;
       slash = full.find('/', slash + 1)) {
    mkdir(full.substr(0, slash).c_str(), 0755);
  }
  return WriteWholeFile(full, contents);
}
