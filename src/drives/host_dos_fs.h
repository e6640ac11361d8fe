// DOS drives served from host directories: each drive letter stands for one
// host directory, and the workstation sees drive letters, a current
// directory per drive, 8.3 short names, attribute bits and packed dates.
//
// Paths resolve component by component below the drive's directory
// (openat with O_NOFOLLOW, never the process's working directory). A
// symbolic link works as its target when that lies inside the drive and
// does not lead back up the path it is reached by; any other link is
// neither listed nor reachable; which entries exist for the workstation at
// all is decided in one place (visibility.h). Directories are kept as the names the
// workstation walked through, so ".." leaves a linked directory the way it
// was entered, as DOS expects of a tree walk. Deleting or removing a link
// takes the link alone: what it shows stays under its own name.
//
// One class, defined by concern: drive_table.cc (the drives, the current
// drive and directory), confined_path.cc (where a path may lead: the
// security boundary), dir_listing.cc (entries, attributes, searches),
// received_file.cc (files read and written, replacements, temporaries) and
// host_dos_fs.cc (making and removing directories, deleting files).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dos_fs.h"
#include "platform/host_file_ops.h"
#include "drives/short_name_cache.h"
#include "drives/visibility.h"

class HostDosFileSystem : public DosFileSystem {
 public:
  // Replacement files are written beside the file they replace under a
  // name with this prefix (then this host's name, the process id and a
  // count); such names never show. Those left by a Glimbrel that ended
  // without cleaning up go when their directory is removed.
  static constexpr const char* kTempPrefix = EntryVisibility::kTempPrefix;

  // |ops| must outlive this object. |name_cache| bounds the directories
  // whose names are kept between calls.
  explicit HostDosFileSystem(HostFileOps& ops = LinuxHostFileOps(),
                             DirNameCache::Limits name_cache = {});
  ~HostDosFileSystem() override;
  HostDosFileSystem(const HostDosFileSystem&) = delete;
  HostDosFileSystem& operator=(const HostDosFileSystem&) = delete;

  // Drive |letter| stands for |host_dir| from now on; the first drive added
  // becomes current. False with a one-line reason in |error| when the letter
  // is no letter or taken, or the directory cannot be opened. A read-only
  // drive refuses every change before it touches the host, and lists each
  // entry with the read-only attribute.
  enum class Access { kReadWrite, kReadOnly };
  bool AddDrive(char letter, const std::string& host_dir, std::string* error,
                Access access = Access::kReadWrite);

  // Host names matching the shell pattern |pattern| do not exist for the
  // workstation from now on (EntryVisibility::Hide); given before the first
  // listing. False with a one-line reason in |error| for a pattern no name
  // can match.
  bool HideNames(const std::string& pattern, std::string* error);

  bool FindFirst(const char* pattern, uint8_t attribute_mask,
                 DosFindRecord* record) override;
  bool FindNext(DosFindRecord* record) override;
  bool ChangeDir(const char* path) override;
  bool MakeDir(const char* path) override;
  bool RemoveDir(const char* path) override;
  bool DeleteFile(const char* path) override;
  void SelectDisk(int drive) override;
  int CurrentDisk() override;
  bool CurrentDirText(char* text, size_t capacity) override;
  DosLocation SaveLocation() override;
  void RestoreLocation(const DosLocation& location) override;
  std::unique_ptr<DosFile> OpenForRead(const char* path) override;
  std::unique_ptr<DosFile> CreateForWrite(const char* path) override;
  void AbandonReplacements() override;

  // Why the last host call failed ("mkdirat NEW: No space left on device"),
  // for verbose logs; empty when none has failed.
  const std::string& LastError() const { return last_error_; }

 private:
  using HostPath = std::vector<std::string>;  // host names below a drive's root

  struct Drive {
    bool mapped = false;
    bool read_only = false;
    int root_fd = -1;
    std::string root_real;  // the directory's real path, for link targets
    HostPath cwd;           // as walked: may pass through links
  };

  struct Entry {
    std::string host;        // its name in the directory
    size_t index = 0;        // in the listing's names, for its short name
    HostPath real;           // where it really is (a link's target)
    bool link = false;       // a link inside the drive, shown as its target
    bool have_stat = false;
    struct stat st {};
  };

  struct Listing {
    HostPath real;  // the directory itself
    std::shared_ptr<ShortNameTable> names;
    std::unordered_map<size_t, HostPath> link_targets;  // of the links shown
  };

  // What a name means in a listing (ShortNameTable::Find).
  enum class Found { kEntry, kAbsent, kRefused };

  // The last component of a path and the directory that holds it: the
  // first step of every call that works on one named entry.
  struct Named {
    int drive = -1;
    Listing listing;   // the directory that holds it
    std::string name;  // the last component, as the workstation gave it
    Found found = Found::kAbsent;
    Entry entry;  // when found
  };
  enum class Purpose { kRead, kChange };

  class DirCursor;

  // Records why a host call failed; always false.
  bool HostFailed(const char* call, const std::string& name);

  // drive_table.cc: the drives and where each stands.
  // The drive's directory, opened again when it was removed and made anew;
  // -1 while it is missing.
  int RootFd(const Drive& drive);
  bool IsDriveRoot(const struct stat& st);
  // Whether |path| (its drive letter, else the current drive) lies on a
  // read-only drive; told by the text alone, so a refusal reads nothing.
  bool OnReadOnlyDrive(const char* path);

  // confined_path.cc: where a path may lead, the security boundary.
  int OpenRealDir(const Drive& drive, const HostPath& real);
  bool StatReal(const Drive& drive, const HostPath& real, struct stat* st);
  // Whether the entry |name| of the real directory |dir| exists for the
  // workstation (visibility.h), and where it leads: a link inside the drive
  // and off the walk |chain| gives its target in |link_target|.
  bool EntryVisible(const Drive& drive, int dir_fd, const HostPath& dir,
                    const std::string& name, const std::vector<HostPath>& chain,
                    bool* is_link, HostPath* link_target);
  // |links| counts the links followed so far in one resolution.
  bool WalkHostPath(const Drive& drive, HostPath current, const std::string& rest,
                    int* links, HostPath* real);
  // Moves |current| on to its entry |part|, a link to its target; |mode|
  // tells what the entry itself is.
  bool StepInto(DirCursor& dir, const Drive& drive, const std::string& part, int* links,
                HostPath* current, mode_t* mode);
  bool ResolveLink(const Drive& drive, const HostPath& parent, const std::string& name,
                   int* links, HostPath* real);
  bool RealOfWalked(const Drive& drive, const HostPath& walked, HostPath* real,
                    std::vector<HostPath>* chain);
  // Splits |path| into its drive and the directory walked to; with
  // |split_final| the last component stays apart in |final_name| (empty when
  // the path ends in a separator).
  bool ParseDosPath(const char* path, bool split_final, int* drive, HostPath* walked,
                    std::string* final_name);

  // dir_listing.cc: what a directory shows.
  // Links are resolved afresh at every listing: what one shows can change
  // while its directory does not.
  bool ListWalked(const Drive& drive, const HostPath& walked, Listing* listing);
  Entry EntryAt(Listing& listing, size_t index);
  Found Lookup(Listing* listing, const std::string& dos_name, Entry* found);
  bool LoadStat(const Drive& drive, Entry* entry);
  // Resolves |path| to its last component in the directory that holds it.
  // False when the path leads nowhere, its last component is "." or "..",
  // or (|purpose| kChange) it lies on a read-only drive, which is told by
  // the text alone, so that a refusal reads nothing.
  bool ResolveNamed(const char* path, Purpose purpose, Named* named);

  // received_file.cc: files read and written, temporaries, removal.
  void RemoveStaleTemps(const Drive& drive, const HostPath& dir_real);
  // Removes |name| from the real directory |dir|; |flags| as for unlinkat.
  bool UnlinkIn(const Drive& drive, const HostPath& dir, const std::string& name, int flags);

  HostFileOps& ops_;
  EntryVisibility visibility_;
  DirNameCache names_cache_;
  std::array<Drive, 26> drives_{};
  int current_ = -1;
  unsigned temp_counter_ = 0;
  std::string last_error_;
};
