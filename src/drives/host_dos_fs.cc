#include "drives/host_dos_fs.h"

#include <cerrno>
#include <cstring>

#include "drives/confined_path.h"
#include "wire/wire_format.h"

HostDosFileSystem::HostDosFileSystem(HostFileOps& ops, DirNameCache::Limits name_cache)
    : ops_(ops), names_cache_(ops, visibility_, name_cache) {}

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

bool HostDosFileSystem::HideNames(const std::string& pattern, std::string* error) {
  return visibility_.Hide(pattern, error);
}

bool HostDosFileSystem::MakeDir(const char* path) {
  Named named;
  if (!ResolveNamed(path, Purpose::kChange, &named)) return false;
  if (named.found != Found::kAbsent) return false;  // taken by a file or a directory
  std::string host_name = Latin1ToUtf8(named.name);
  if (!visibility_.NewNameUsable(host_name)) return false;
  UniqueFd dir(ops_, OpenRealDir(drives_[static_cast<size_t>(named.drive)], named.listing.real));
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
  Named named;
  if (!ResolveNamed(path, Purpose::kChange, &named) || named.found != Found::kEntry) {
    return false;
  }
  const Entry& entry = named.entry;
  const Drive& drive = drives_[static_cast<size_t>(named.drive)];
  if (!LoadStat(drive, &named.entry)) return false;
  if (S_ISDIR(entry.st.st_mode) || (entry.st.st_mode & S_IWUSR) == 0) return false;
  // The entry named goes: for a link that is the link alone, so that the
  // file it shows keeps its data under its own name.
  return UnlinkIn(drive, named.listing.real, entry.host, 0);
}
