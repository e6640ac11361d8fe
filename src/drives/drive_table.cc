// The drive letters: which host directory each stands for, its current
// directory, the current drive, and each drive's own directory kept open
// (and opened again when it was made anew).
#include "drives/host_dos_fs.h"

#include <cerrno>
#include <cstring>

#include "drives/confined_path.h"
#include "drives/short_names.h"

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
  if (!ops_.RealPath(host_dir.c_str(), &drive.root_real)) {
    *error = "cannot resolve directory " + host_dir + ": " + std::strerror(errno);
    ops_.Close(fd);
    return false;
  }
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
