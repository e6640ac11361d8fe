// The names of host directories as DOS sees them, kept between commands so
// that a directory of many thousand entries is not listed and given short
// names afresh at every lookup.
//
// A kept directory is watched for names coming and going (inotify), so
// every change, ours or anyone's, is seen at the next use, however close
// in time. Where no watch can be had, kept names are trusted only while the
// directory's change times stay the same and were already two seconds old
// when the names were read (a change within one tick of the file system's
// clock leaves the times as they were); a younger directory is read again.
// Links are not judged here: what a link shows can change without its
// directory changing, so the caller resolves each one at every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host_file_ops.h"

// One directory's names: lookups by host name, by short name and ignoring
// case in constant time; short names and their order worked out when asked
// for after a change, exactly as AssignShortNames gives them for the names
// shown.
class ShortNameTable {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Assign(const std::vector<HostDirName>& names);
  // Adds |host|, or marks it for a new look at its type when it is there.
  void Add(const std::string& host);
  void Remove(const std::string& host);

  size_t size() const { return names_.size(); }
  const std::string& Host(size_t i) const { return names_[i].host; }
  // Entries that are links, or whose type is not known yet.
  std::vector<size_t> MaybeLinks() const;
  // Entries added since their type was last looked at.
  std::vector<size_t> TakeUnclassified();
  void SetMaybeLink(size_t i, bool maybe_link);
  // A hidden entry (a link that leads nowhere allowed) neither shows nor is
  // found, and takes no part in the short names.
  void SetShown(size_t i, bool shown);
  bool Shown(size_t i) const { return names_[i].shown; }

  // The shown entry of exactly this host name, or kNone.
  size_t FindHost(const std::string& host) const;
  // The shown entry a DOS name means: the exact host name (in UTF-8, then
  // byte for byte), then the short name, then the host name ignoring case
  // (of several case twins the first in host order); kNone when none.
  size_t Find(const std::string& dos_name);
  const std::string& ShortName(size_t i);
  // The shown entries sorted by short name.
  const std::vector<size_t>& InShortNameOrder();

 private:
  struct Name {
    std::string host;
    bool maybe_link = true;
    bool unclassified = false;
    bool shown = true;
  };
  void Index(size_t i);
  void Derive();
  bool ShortNameIsHostName(const std::string& upper_dos_name, size_t* found) const;

  std::vector<Name> names_;
  std::unordered_map<std::string, size_t> by_host_;
  std::unordered_map<std::string, std::vector<size_t>> by_folded_case_;
  size_t unclassified_ = 0;
  size_t maybe_links_ = 0;
  // Worked out from the above when needed.
  bool derived_ = false;
  std::vector<std::string> short_names_;
  std::unordered_map<std::string, size_t> by_short_name_;
  std::vector<size_t> order_;
};

// The tables of recently used directories, each found by the directory's
// identity. Memory is bounded: at most |max_directories| tables with at
// most |max_names| names between them (a directory bigger than that is
// read afresh at every use); the least recently used table goes first.
class DirNameCache {
 public:
  struct Limits {
    size_t max_directories = 64;
    size_t max_names = 131072;
  };

  // Names starting with |hidden_prefix| are never kept. |ops| must outlive
  // the cache.
  DirNameCache(HostFileOps& ops, std::string hidden_prefix, Limits limits);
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
  std::shared_ptr<ShortNameTable> ReadNames(int dir_fd);
  void Classify(int dir_fd, ShortNameTable* table);
  void Evict(DirList::iterator it);
  void KeepWithin(size_t max_directories, size_t max_names);

  HostFileOps& ops_;
  std::string hidden_prefix_;
  Limits limits_;
  int watch_fd_ = -1;
  DirList dirs_;
  std::unordered_map<Key, DirList::iterator, KeyHash> by_key_;
  std::unordered_map<int, DirList::iterator> by_watch_;
};
