// The names of host directories as DOS sees them, kept between commands so
// that a directory of many thousand entries is not listed and given short
// names afresh at every lookup.
//
// A kept directory is watched for names coming and going (inotify), so
// every change, ours or anyone's, is seen at the next use, however close
// in time. Where no watch can be had, kept names are trusted only while the
// directory's change times stay the same and were already two seconds old
// when the names were read (a change within one tick of the file system's
// clock leaves the times as they were); a younger directory is read again,
// its table brought up to date in place so that its short names stay.
// Links are not judged here: what a link shows can change without its
// directory changing, so the caller resolves each one at every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "drives/short_names.h"
#include "drives/visibility.h"
#include "platform/host_file_ops.h"

// One directory's names: lookups by host name, by short name and ignoring
// case, and short names that never move to another entry while the table
// lives. The first names handed out are exactly what AssignShortNames gives
// for the entries shown (what a fresh start gives); from then on, as on a
// DOS disk, an entry keeps its short name, a new entry gets its own name or
// a number no entry has had, and a name freed by an entry that went is
// never given to another (the same host name coming back gets it again).
class ShortNameTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Find's answer for a name that meant an entry gone or hidden, or that
  // cannot be told apart after the table's forerunner was forgotten: the
  // command is refused, and no new entry may take the name either (but a
  // name without '~' whose entry went is free again: it meant that host
  // name, which a new entry may have).
  static constexpr size_t kRefused = kNone - 1;

  void Assign(const std::vector<HostDirName>& names);
  // Adds |host|, or marks it for a new look at its type when it is there.
  void Add(const std::string& host);
  void Remove(const std::string& host);
  // Makes the entries those of |names|: the ones gone removed, the new ones
  // added, the others kept with their short names.
  void Update(const std::vector<HostDirName>& names);

  size_t size() const { return names_.size(); }
  // The names held: the entries and the short names kept for entries gone.
  size_t Held() const { return names_.size() + retired_.size(); }
  const std::string& Host(size_t i) const { return names_[i].host; }
  // Entries that are links, or whose type is not known yet.
  std::vector<size_t> MaybeLinks() const;
  // Entries added since their type was last looked at.
  std::vector<size_t> TakeUnclassified();
  void SetMaybeLink(size_t i, bool maybe_link);
  // A hidden entry (a link that leads nowhere allowed) neither shows nor is
  // found; a short name it had stays its own.
  void SetShown(size_t i, bool shown);
  bool Shown(size_t i) const { return names_[i].shown; }

  // The shown entry of exactly this host name, or kNone.
  size_t FindHost(const std::string& host) const;
  // The shown entry a DOS name means: a short name as handed out, the exact
  // host name (in UTF-8, then byte for byte), a short name in any case, the
  // host name ignoring case (of several case twins the first in host
  // order); kNone when none, kRefused (above).
  size_t Find(const std::string& dos_name);
  const std::string& ShortName(size_t i);
  // The shown entries sorted by short name.
  const std::vector<size_t>& InShortNameOrder();

  // For a table read anew after the one before it was forgotten: |expected|
  // is what Fingerprint gave for that one (|salt| told apart from other
  // directories). Unless the first names handed out here are the same,
  // short names are refused until the workstation has seen a listing of
  // them all (Listed).
  void FollowForgotten(uint64_t expected, uint64_t salt);
  void Listed() { awaits_listing_ = false; }
  // Whether short names were handed out that the workstation may hold, and
  // a summary of them, for the table that follows this one.
  bool NamesHandedOut() const { return named_ && !awaits_listing_; }
  uint64_t Fingerprint(uint64_t salt) const;

 private:
  struct Name {
    std::string host;
    bool maybe_link = true;
    bool unclassified = false;
    bool shown = true;
    std::string short_name;  // empty until handed out
  };
  void Index(size_t i);
  void NameNew();
  std::string NewShortName(const std::string& host);
  bool Taken(const std::string& short_name) const;
  bool HostTwinExists(const std::string& upper, size_t except) const;
  size_t Owner(const std::string& short_name) const;
  size_t FindAfterForgotten(const std::string& dos_name);

  std::vector<Name> names_;
  std::unordered_map<std::string, size_t> by_host_;
  std::unordered_map<std::string, std::vector<size_t>> by_folded_case_;
  size_t unclassified_ = 0;
  size_t maybe_links_ = 0;
  // Short names: of the entries, and kept for hosts gone (host to name).
  bool named_ = false;  // handed out at all yet
  bool unnamed_ = false;  // shown entries without one
  std::unordered_map<std::string, size_t> by_short_name_;
  std::unordered_map<std::string, std::string> retired_;
  std::unordered_map<std::string, std::string> retired_owner_;  // name to host
  std::map<MangleKey, int> next_number_;
  bool ordered_ = false;
  std::vector<size_t> order_;
  // After a forgotten forerunner.
  bool follows_forgotten_ = false;
  uint64_t expected_ = 0;
  uint64_t salt_ = 0;
  bool awaits_listing_ = false;
};

// The tables of recently used directories, each found by the directory's
// identity. Memory is bounded: at most |max_directories| tables holding at
// most |max_names| names between them (entries, and the short names kept
// for entries gone; a directory holding more is read afresh at every use);
// the least recently used table goes first. What a forgotten table handed
// out is kept as one 64-bit fingerprint in a fixed table of kForgotten
// slots (128 KiB): a directory read again gives its fresh names only where
// they are the names it had; otherwise its short names are refused until
// the workstation lists it again, so that no name ever reaches an entry
// other than the one it was listed for. (Two directories on one slot only
// cost a listing.)
class DirNameCache {
 public:
  struct Limits {
    size_t max_directories = 64;
    size_t max_names = 131072;
  };
  static constexpr size_t kForgotten = 16384;

  // Only the names |visibility| shows are kept. |ops| and |visibility| must
  // outlive the cache.
  DirNameCache(HostFileOps& ops, const EntryVisibility& visibility, Limits limits);
  ~DirNameCache();
  DirNameCache(const DirNameCache&) = delete;
  DirNameCache& operator=(const DirNameCache&) = delete;

  // The names of the open directory |dir_fd|; null (errno set) when it
  // cannot be read. A table stays valid for its holder after eviction.
  std::shared_ptr<ShortNameTable> NamesOf(int dir_fd);

  size_t directories() const { return dirs_.size(); }

 private:
  struct Key {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Key& other) const {
      return device == other.device && inode == other.inode;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return key.inode * 31 + key.device; }
  };
  struct Dir {
    Key key;
    std::shared_ptr<ShortNameTable> table;
    int watch = -1;
    bool stale = false;          // the watch lost track: read again
    bool changed = false;        // events came since the last use
    bool trusted_times = false;  // without a watch: times old enough to trust
    struct timespec mtime {};
    struct timespec ctime {};
  };
  using DirList = std::list<Dir>;  // most recently used first

  void DrainEvents();
  bool Usable(const Dir& dir, const struct stat& st) const;
  bool ReadNames(int dir_fd, std::vector<HostDirName>* names);
  void Classify(int dir_fd, ShortNameTable* table);
  void Evict(DirList::iterator it);
  void KeepWithin(size_t max_directories, size_t max_names);
  void TakeTimes(Dir* dir, const struct stat& st);
  // Forgetting: a table let go is summed up into its slot.
  void LetGo(const Key& key, std::shared_ptr<ShortNameTable> table);
  void SumUpLetGo();
  static uint64_t Salt(const Key& key);

  HostFileOps& ops_;
  const EntryVisibility& visibility_;
  Limits limits_;
  int watch_fd_ = -1;
  DirList dirs_;
  std::unordered_map<Key, DirList::iterator, KeyHash> by_key_;
  std::unordered_map<int, DirList::iterator> by_watch_;
  std::vector<std::pair<Key, std::shared_ptr<ShortNameTable>>> let_go_;
  std::vector<uint64_t> forgotten_;  // 0: no table forgotten on the slot
};
