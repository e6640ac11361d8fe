#include "workstation/local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "workstation/far_end_text.h"

bool SafeEntryName(const std::string& latin1, std::string* utf8,
                   std::string* why) {
  if (latin1.empty() || latin1 == "." || latin1 == ".." ||
      latin1.find('/') != std::string::npos || latin1.find('\0') != std::string::npos) {
    *why = "unsafe name from remote: '" + Latin1ToUtf8(latin1) + "'";
    return false;
  }
  *utf8 = Latin1ToUtf8(latin1);
  if (HasControlCharacters(*utf8)) {
    *why = "name from remote with control characters: '" + TerminalSafe(*utf8) + "'";
    return false;
  }
  return true;
}

std::string RemoteBaseName(const std::string& remote) {
  size_t cut = remote.find_last_of("\\/:");
  return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

void SplitRemotePath(const std::string& path, std::string* dir, std::string* name) {
  size_t cut = path.find_last_of("\\:");
  if (cut == std::string::npos) {
    dir->clear();
    *name = path;
    return;
  }
  const bool keep_separator = path[cut] == ':' || cut == 0 || path[cut - 1] == ':';
  *dir = path.substr(0, keep_separator ? cut + 1 : cut);
  *name = path.substr(cut + 1);
}

std::string JoinRemotePath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '\\' || last == ':' ? dir + name : dir + "\\" + name;
}

std::string LocalBaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The writers with a temporary file on disk now.
std::vector<SafeFileWriter*>& OpenWriters() {
  static std::vector<SafeFileWriter*> writers;
  return writers;
}

void Forget(SafeFileWriter* writer) {
  auto& writers = OpenWriters();
  writers.erase(std::remove(writers.begin(), writers.end(), writer), writers.end());
}

}  // namespace

void AbortUnfinishedFiles() {
  std::vector<SafeFileWriter*> writers = OpenWriters();
  for (SafeFileWriter* w : writers) w->Abort();
}

SafeFileWriter::~SafeFileWriter() { Abort(); }

bool SafeFileWriter::Open(const std::string& final_path, std::string* error) {
  Abort();
  final_path_ = final_path;
  size_t cut = final_path.find_last_of('/');
  std::string dir = cut == std::string::npos ? "" : final_path.substr(0, cut + 1);
  std::string base = cut == std::string::npos ? final_path : final_path.substr(cut + 1);
  // The temporary name is the final one with a dot before and a suffix
  // behind, shortened where that would pass the longest name a directory
  // takes: it is never seen, and the final name alone must fit.
  const std::string suffix = ".part-XXXXXX";
  const size_t longest = NAME_MAX - suffix.size() - 1;
  if (base.size() > longest) base.resize(longest);
  std::string pattern = dir + "." + base + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create " + final_path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the usual mode under the umask.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file_ = fdopen(fd, "wb");
  if (!file_) {
    *error = "cannot create " + final_path + ": " + std::strerror(errno);
    close(fd);
    unlink(name.data());
    return false;
  }
  temp_path_ = name.data();
  OpenWriters().push_back(this);
  return true;
}

bool SafeFileWriter::Write(const uint8_t* data, size_t n, std::string* error) {
  if (!file_) return false;
  if (n > 0 && std::fwrite(data, 1, n, file_) != n) {
    *error = "cannot write " + final_path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool SafeFileWriter::Commit(std::string* error, struct stat* written) {
  if (!file_) return false;
  bool ok = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  if (ok && written != nullptr) ok = fstat(fileno(file_), written) == 0;
  int saved = errno;
  ok = std::fclose(file_) == 0 && ok;
  if (!ok && saved == 0) saved = errno;
  file_ = nullptr;
  if (ok && std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    *error = "cannot write " + final_path_ + ": " + std::strerror(saved);
    unlink(temp_path_.c_str());
  }
  temp_path_.clear();
  Forget(this);
  return ok;
}

void SafeFileWriter::Abort() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_path_.empty()) {
    unlink(temp_path_.c_str());
    temp_path_.clear();
  }
  Forget(this);
}

bool SetFetchedTime(const FetchedItem& item, time_t when, std::string* error) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (item.is_dir ? O_DIRECTORY : 0);
  const int fd = open(item.local.c_str(), flags);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot set the date of " + item.local + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = st.st_dev == item.dev && st.st_ino == item.ino;
  if (!ok) {
    *error = "cannot set the date of " + item.local +
             ": it is no longer what was fetched";
  }
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (ok && futimens(fd, times) != 0) {
    *error = "cannot set the date of " + item.local + ": " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

namespace {

bool CheckWireName(const std::string& path, const std::string& wire_name,
                   std::string* error) {
  if (wire_name.empty() || wire_name.size() > 255) {
    *error = "cannot store " + path + ": the name must be 1 to 255 bytes long";
    return false;
  }
  return true;
}

}  // namespace

bool ScanLocal(const std::string& path, const std::string& wire_name,
               bool recursive, LocalNode* node, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!CheckWireName(path, wire_name, error)) return false;
  node->path = path;
  node->wire_name = wire_name;
  node->children.clear();
  if (S_ISREG(st.st_mode)) {
    if (access(path.c_str(), R_OK) != 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
      *error = "cannot store " + path + ": larger than 4 GiB";
      return false;
    }
    node->is_dir = false;
    node->size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot store " + path + ": not a regular file or directory";
    return false;
  }
  if (!recursive) {
    *error = path + " is a directory (use put -r)";
    return false;
  }
  node->is_dir = true;
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string child_path = JoinPath(path, name);
    std::string latin1;
    if (!Utf8ToLatin1(name, &latin1)) {
      *error = "cannot store " + child_path +
               ": the name has characters the line cannot carry";
      return false;
    }
    LocalNode child;
    if (!ScanLocal(child_path, latin1, true, &child, error)) return false;
    node->children.push_back(std::move(child));
  }
  return true;
}
