#include "drives/short_name_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "drives/short_names.h"
#include "link/wire_format.h"

namespace {

// A directory changed less than this long ago may change again within the
// same tick of its times, unseen by them (FAT keeps times to 2 s).
constexpr time_t kTimeTrustSeconds = 2;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void ShortNameTable::Assign(const std::vector<HostDirName>& names) {
  names_.clear();
  by_host_.clear();
  by_folded_case_.clear();
  unclassified_ = 0;
  maybe_links_ = 0;
  derived_ = false;
  names_.reserve(names.size());
  for (const HostDirName& name : names) {
    names_.push_back({name.name, name.maybe_link, name.maybe_link, true});
    if (name.maybe_link) ++unclassified_, ++maybe_links_;
    Index(names_.size() - 1);
  }
}

void ShortNameTable::Index(size_t i) {
  by_host_[names_[i].host] = i;
  by_folded_case_[FoldCase(names_[i].host)].push_back(i);
}

void ShortNameTable::Add(const std::string& host) {
  auto it = by_host_.find(host);
  size_t i = 0;
  if (it != by_host_.end()) {
    i = it->second;  // the name now stands for another file, maybe of another kind
  } else {
    names_.push_back({host, false});
    i = names_.size() - 1;
    Index(i);
    derived_ = false;
  }
  if (!names_[i].unclassified) ++unclassified_;
  names_[i].unclassified = true;
  SetMaybeLink(i, true);
}

void ShortNameTable::SetMaybeLink(size_t i, bool maybe_link) {
  if (names_[i].maybe_link == maybe_link) return;
  names_[i].maybe_link = maybe_link;
  if (maybe_link) ++maybe_links_;
  else --maybe_links_;
}

void ShortNameTable::Remove(const std::string& host) {
  auto it = by_host_.find(host);
  if (it == by_host_.end()) return;
  size_t i = it->second;
  auto drop_from_bucket = [&](size_t index) {
    auto bucket = by_folded_case_.find(FoldCase(names_[index].host));
    std::vector<size_t>& ids = bucket->second;
    ids.erase(std::find(ids.begin(), ids.end(), index));
    if (ids.empty()) by_folded_case_.erase(bucket);
  };
  drop_from_bucket(i);
  by_host_.erase(it);
  if (names_[i].unclassified) --unclassified_;
  if (names_[i].maybe_link) --maybe_links_;
  size_t last = names_.size() - 1;
  if (i != last) {
    // The last entry takes the free place.
    std::vector<size_t>& ids = by_folded_case_[FoldCase(names_[last].host)];
    *std::find(ids.begin(), ids.end(), last) = i;
    by_host_[names_[last].host] = i;
    names_[i] = std::move(names_[last]);
  }
  names_.pop_back();
  derived_ = false;
}

std::vector<size_t> ShortNameTable::MaybeLinks() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < names_.size() && out.size() < maybe_links_; ++i) {
    if (names_[i].maybe_link) out.push_back(i);
  }
  return out;
}

std::vector<size_t> ShortNameTable::TakeUnclassified() {
  std::vector<size_t> out;
  if (unclassified_ == 0) return out;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!names_[i].unclassified) continue;
    names_[i].unclassified = false;
    out.push_back(i);
  }
  unclassified_ = 0;
  return out;
}

void ShortNameTable::SetShown(size_t i, bool shown) {
  if (names_[i].shown == shown) return;
  names_[i].shown = shown;
  derived_ = false;
}

size_t ShortNameTable::FindHost(const std::string& host) const {
  auto it = by_host_.find(host);
  return it != by_host_.end() && names_[it->second].shown ? it->second : kNone;
}

// A short name without '~' is a host name in upper case, given to a valid
// 8.3 host name no other shown entry equals ignoring ASCII case; so it can
// be found without working the short names out.
bool ShortNameTable::ShortNameIsHostName(const std::string& upper_dos_name,
                                         size_t* found) const {
  auto bucket = by_folded_case_.find(FoldCase(upper_dos_name));
  if (bucket == by_folded_case_.end()) return false;
  size_t count = 0;
  for (size_t i : bucket->second) {
    if (names_[i].shown && EqualsIgnoringAsciiCase(names_[i].host, upper_dos_name)) {
      ++count;
      *found = i;
    }
  }
  return count == 1 && IsDosShortName(names_[*found].host);
}

size_t ShortNameTable::Find(const std::string& dos_name) {
  const std::string host_name = Latin1ToUtf8(dos_name);
  size_t i = FindHost(host_name);
  if (i == kNone) i = FindHost(dos_name);
  if (i != kNone) return i;
  const std::string upper = ToUpperAscii(dos_name);
  if (upper.find('~') == std::string::npos) {
    if (ShortNameIsHostName(upper, &i)) return i;
  } else {
    Derive();
    auto it = by_short_name_.find(upper);
    if (it != by_short_name_.end()) return it->second;
  }
  auto bucket = by_folded_case_.find(FoldCase(host_name));
  if (bucket == by_folded_case_.end()) return kNone;
  size_t found = kNone;
  for (size_t candidate : bucket->second) {
    if (!names_[candidate].shown) continue;
    if (found == kNone || names_[candidate].host < names_[found].host) found = candidate;
  }
  return found;
}

const std::string& ShortNameTable::ShortName(size_t i) {
  Derive();
  return short_names_[i];
}

const std::vector<size_t>& ShortNameTable::InShortNameOrder() {
  Derive();
  return order_;
}

void ShortNameTable::Derive() {
  if (derived_) return;
  std::vector<std::string> hosts;
  order_.clear();
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!names_[i].shown) continue;
    hosts.push_back(names_[i].host);
    order_.push_back(i);
  }
  std::vector<std::string> shorts = AssignShortNames(hosts);
  short_names_.assign(names_.size(), std::string());
  by_short_name_.clear();
  by_short_name_.reserve(order_.size());
  for (size_t k = 0; k < order_.size(); ++k) {
    by_short_name_.emplace(shorts[k], order_[k]);
    short_names_[order_[k]] = std::move(shorts[k]);
  }
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return short_names_[a] < short_names_[b]; });
  derived_ = true;
}

DirNameCache::DirNameCache(HostFileOps& ops, std::string hidden_prefix, Limits limits)
    : ops_(ops), hidden_prefix_(std::move(hidden_prefix)), limits_(limits) {
  // Opened at once, so that the descriptors a program holds do not change
  // with its first listing.
  if (limits_.max_directories > 0) watch_fd_ = ops_.WatchOpen();
}

DirNameCache::~DirNameCache() {
  if (watch_fd_ >= 0) ops_.Close(watch_fd_);
}

std::shared_ptr<ShortNameTable> DirNameCache::NamesOf(int dir_fd) {
  struct stat st {};
  if (ops_.Fstat(dir_fd, &st) != 0) return nullptr;
  DrainEvents();
  Key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    DirList::iterator it = found->second;
    if (Usable(*it, st)) {
      it->changed = false;
      it->mtime = st.st_mtim;
      it->ctime = st.st_ctim;
      dirs_.splice(dirs_.begin(), dirs_, it);
      Classify(dir_fd, it->table.get());
      std::shared_ptr<ShortNameTable> table = it->table;
      KeepWithin(limits_.max_directories, limits_.max_names);
      return table;
    }
    Evict(it);
  }

  bool keep = limits_.max_directories > 0;
  Dir dir;
  dir.key = key;
  if (keep) {
    // Watched before it is read: a change meanwhile then comes as an event
    // too, and applying it again to names that have it already is harmless.
    if (watch_fd_ >= 0) dir.watch = ops_.WatchDirectory(watch_fd_, dir_fd);
  }
  struct timespec now {};
  std::timespec_get(&now, TIME_UTC);
  std::shared_ptr<ShortNameTable> table = ReadNames(dir_fd);
  if (!table) {
    int error = errno;
    if (dir.watch >= 0) ops_.WatchRemove(watch_fd_, dir.watch);
    errno = error;
    return nullptr;
  }
  if (!keep || table->size() > limits_.max_names) {
    if (dir.watch >= 0) ops_.WatchRemove(watch_fd_, dir.watch);
    return table;
  }
  dir.table = table;
  dir.mtime = st.st_mtim;
  dir.ctime = st.st_ctim;
  const struct timespec& newest =
      (st.st_ctim.tv_sec > st.st_mtim.tv_sec) ? st.st_ctim : st.st_mtim;
  dir.trusted_times = now.tv_sec - newest.tv_sec > kTimeTrustSeconds;
  dirs_.push_front(std::move(dir));
  by_key_[key] = dirs_.begin();
  if (dirs_.front().watch >= 0) by_watch_[dirs_.front().watch] = dirs_.begin();
  KeepWithin(limits_.max_directories, limits_.max_names);
  return table;
}

bool DirNameCache::Usable(const Dir& dir, const struct stat& st) const {
  if (dir.stale) return false;
  bool same_times = SameTime(dir.mtime, st.st_mtim) && SameTime(dir.ctime, st.st_ctim);
  // A watch tells of every change made on this machine; changed times with
  // no event to show for them come from elsewhere (a network file system).
  if (dir.watch >= 0) return same_times || dir.changed;
  return same_times && dir.trusted_times;
}

std::shared_ptr<ShortNameTable> DirNameCache::ReadNames(int dir_fd) {
  std::vector<HostDirName> names;
  if (!ops_.ListDir(dir_fd, &names)) return nullptr;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const HostDirName& name) {
                               return name.name.compare(0, hidden_prefix_.size(),
                                                        hidden_prefix_) == 0;
                             }),
              names.end());
  auto table = std::make_shared<ShortNameTable>();
  table->Assign(names);
  Classify(dir_fd, table.get());
  return table;
}

// Looks once at the type of each entry whose type is not known: a name
// cannot turn into a link, or stop being one, without its directory
// changing. One that cannot be looked at stays to be looked at every time.
void DirNameCache::Classify(int dir_fd, ShortNameTable* table) {
  for (size_t i : table->TakeUnclassified()) {
    struct stat st {};
    bool link = ops_.FstatAt(dir_fd, table->Host(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                S_ISLNK(st.st_mode);
    table->SetMaybeLink(i, link);
  }
}

void DirNameCache::DrainEvents() {
  if (watch_fd_ < 0) return;
  std::vector<HostWatchEvent> events;
  ops_.WatchEvents(watch_fd_, &events);
  for (const HostWatchEvent& event : events) {
    using Kind = HostWatchEvent::Kind;
    if (event.kind == Kind::kOverflow) {
      for (Dir& dir : dirs_) dir.stale = true;
      continue;
    }
    auto found = by_watch_.find(event.watch);
    if (found == by_watch_.end()) continue;
    Dir& dir = *found->second;
    if (event.kind == Kind::kWatchEnded) {
      dir.watch = -1;
      dir.stale = true;
      by_watch_.erase(found);
      continue;
    }
    if (event.kind == Kind::kDirGone) {
      dir.stale = true;
      continue;
    }
    const std::string& name = event.name;
    if (name.empty() || name.compare(0, hidden_prefix_.size(), hidden_prefix_) == 0) {
      continue;
    }
    dir.changed = true;
    if (event.kind == Kind::kAdded) dir.table->Add(name);
    if (event.kind == Kind::kRemoved) dir.table->Remove(name);
  }
}

void DirNameCache::Evict(DirList::iterator it) {
  if (it->watch >= 0) {
    ops_.WatchRemove(watch_fd_, it->watch);
    by_watch_.erase(it->watch);
  }
  by_key_.erase(it->key);
  dirs_.erase(it);
}

void DirNameCache::KeepWithin(size_t max_directories, size_t max_names) {
  size_t names = 0;
  for (const Dir& dir : dirs_) names += dir.table->size();
  // The directory just used, at the front, goes last.
  while (!dirs_.empty() && (dirs_.size() > max_directories || names > max_names)) {
    names -= dirs_.back().table->size();
    Evict(std::prev(dirs_.end()));
  }
}
