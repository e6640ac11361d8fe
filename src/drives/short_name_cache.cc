#include "drives/short_name_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "drives/short_names.h"
#include "wire/wire_format.h"

namespace {

// A directory changed less than this long ago may change again within the
// same tick of its times, unseen by them (FAT keeps times to 2 s).
constexpr time_t kTimeTrustSeconds = 2;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A 64-bit mix (splitmix64's finaliser): fingerprints are sums of mixed
// values, so that the order of the entries does not count.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashText(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

uint64_t PairHash(const std::string& host, const std::string& short_name) {
  return Mix(HashText(host) ^ Mix(HashText(short_name) + 1));
}

}  // namespace

void ShortNameTable::Assign(const std::vector<HostDirName>& names) {
  *this = ShortNameTable();
  names_.reserve(names.size());
  for (const HostDirName& name : names) {
    names_.push_back({name.name, name.maybe_link, name.maybe_link, true, {}});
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
    names_.push_back({host, false, false, true, {}});
    i = names_.size() - 1;
    Index(i);
    auto back = retired_.find(host);
    if (back != retired_.end()) {
      // The same host name back: its own short name again.
      names_[i].short_name = back->second;
      by_short_name_[back->second] = i;
      retired_owner_.erase(back->second);
      retired_.erase(back);
    }
    if (names_[i].short_name.empty()) unnamed_ = true;
    ordered_ = false;
  }
  if (!names_[i].unclassified) ++unclassified_;
  names_[i].unclassified = true;
  SetMaybeLink(i, true);
}

void ShortNameTable::Update(const std::vector<HostDirName>& names) {
  std::unordered_map<std::string, bool> now;
  for (const HostDirName& name : names) now.emplace(name.name, name.maybe_link);
  std::vector<std::string> gone;
  for (const Name& name : names_) {
    if (now.count(name.host) == 0) gone.push_back(name.host);
  }
  for (const std::string& host : gone) Remove(host);
  for (const HostDirName& name : names) {
    auto it = by_host_.find(name.name);
    if (it == by_host_.end() || name.maybe_link) {
      Add(name.name);  // a link, or of a type unknown: looked at again
    } else {
      SetMaybeLink(it->second, false);
    }
  }
}

void ShortNameTable::SetMaybeLink(size_t i, bool maybe_link) {
  // No link, no question where it leads: its name was shown already.
  if (!maybe_link) SetShown(i, true);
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
  if (!names_[i].short_name.empty()) {
    // Kept for the host name alone: no other entry ever gets it.
    by_short_name_.erase(names_[i].short_name);
    retired_owner_[names_[i].short_name] = host;
    retired_[host] = std::move(names_[i].short_name);
  }
  size_t last = names_.size() - 1;
  if (i != last) {
    // The last entry takes the free place.
    std::vector<size_t>& ids = by_folded_case_[FoldCase(names_[last].host)];
    *std::find(ids.begin(), ids.end(), last) = i;
    by_host_[names_[last].host] = i;
    if (!names_[last].short_name.empty()) by_short_name_[names_[last].short_name] = i;
    names_[i] = std::move(names_[last]);
  }
  names_.pop_back();
  ordered_ = false;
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
  if (shown && names_[i].short_name.empty()) unnamed_ = true;
  ordered_ = false;
}

size_t ShortNameTable::FindHost(const std::string& host) const {
  auto it = by_host_.find(host);
  return it != by_host_.end() && names_[it->second].shown ? it->second : kNone;
}

// The entry a handed-out short name belongs to: kNone when it is no one's,
// kRefused when its entry is gone or hidden.
size_t ShortNameTable::Owner(const std::string& short_name) const {
  auto it = by_short_name_.find(short_name);
  if (it != by_short_name_.end()) return names_[it->second].shown ? it->second : kRefused;
  if (retired_owner_.count(short_name) == 0) return kNone;
  // A name of its own (no '~') meant that host name in any case: free for
  // a new entry while no entry has it, never found in another.
  if (short_name.find('~') == std::string::npos && !HostTwinExists(short_name, kNone)) {
    return kNone;
  }
  return kRefused;
}

size_t ShortNameTable::Find(const std::string& dos_name) {
  NameNew();
  if (awaits_listing_) return FindAfterForgotten(dos_name);
  size_t i = Owner(dos_name);
  if (i != kNone) return i;
  const std::string host_name = Latin1ToUtf8(dos_name);
  i = FindHost(host_name);
  if (i == kNone) i = FindHost(dos_name);
  if (i != kNone) return i;
  i = Owner(ToUpperAscii(dos_name));
  if (i != kNone) return i;
  auto bucket = by_folded_case_.find(FoldCase(host_name));
  if (bucket == by_folded_case_.end()) return kNone;
  size_t found = kNone;
  for (size_t candidate : bucket->second) {
    if (!names_[candidate].shown) continue;
    if (found == kNone || names_[candidate].host < names_[found].host) found = candidate;
  }
  return found;
}

// The short names the workstation holds are unknown here: a name with '~'
// may have meant any entry, one without it an entry of that name in some
// case. A long name is a host name, as always.
size_t ShortNameTable::FindAfterForgotten(const std::string& dos_name) {
  if (!IsDosShortName(dos_name)) {
    awaits_listing_ = false;  // looked up as in any table
    size_t i = Find(dos_name);
    awaits_listing_ = true;
    return i;
  }
  if (dos_name.find('~') != std::string::npos) return kRefused;
  size_t found = kNone;
  auto bucket = by_folded_case_.find(FoldCase(dos_name));
  if (bucket == by_folded_case_.end()) return kNone;
  for (size_t i : bucket->second) {
    if (!EqualsIgnoringAsciiCase(names_[i].host, dos_name)) continue;
    if (!names_[i].shown || found != kNone) return kRefused;
    found = i;
  }
  return found;
}

const std::string& ShortNameTable::ShortName(size_t i) {
  NameNew();
  return names_[i].short_name;
}

const std::vector<size_t>& ShortNameTable::InShortNameOrder() {
  NameNew();
  if (ordered_) return order_;
  order_.clear();
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i].shown) order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    return names_[a].short_name < names_[b].short_name;
  });
  ordered_ = true;
  return order_;
}

void ShortNameTable::FollowForgotten(uint64_t expected, uint64_t salt) {
  follows_forgotten_ = true;
  expected_ = expected;
  salt_ = salt;
}

uint64_t ShortNameTable::Fingerprint(uint64_t salt) const {
  uint64_t sum = Mix(salt);
  for (const Name& name : names_) {
    if (!name.short_name.empty()) sum += PairHash(name.host, name.short_name);
  }
  for (const auto& [host, short_name] : retired_) sum += PairHash(host, short_name);
  return sum | 1;  // never 0, which marks a slot unused
}

// Hands out short names to the shown entries that have none: the first time
// the fresh names of all of them, later a name of its own to each.
void ShortNameTable::NameNew() {
  if (named_ && !unnamed_) return;
  if (!named_) {
    std::vector<std::string> hosts;
    std::vector<size_t> shown;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!names_[i].shown) continue;
      hosts.push_back(names_[i].host);
      shown.push_back(i);
    }
    std::vector<std::string> shorts = AssignShortNames(hosts);
    for (size_t k = 0; k < shown.size(); ++k) {
      by_short_name_[shorts[k]] = shown[k];
      names_[shown[k]].short_name = std::move(shorts[k]);
    }
    named_ = true;
    unnamed_ = false;
    ordered_ = false;
    if (follows_forgotten_) awaits_listing_ = Fingerprint(salt_) != expected_;
    return;
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    Name& name = names_[i];
    if (!name.shown || !name.short_name.empty()) continue;
    name.short_name = NewShortName(name.host);
    by_short_name_[name.short_name] = i;
  }
  unnamed_ = false;
  ordered_ = false;
}

bool ShortNameTable::Taken(const std::string& short_name) const {
  return by_short_name_.count(short_name) != 0 || retired_owner_.count(short_name) != 0;
}

// Whether an entry other than |except| has the host name |upper| in some
// ASCII case.
bool ShortNameTable::HostTwinExists(const std::string& upper, size_t except) const {
  auto bucket = by_folded_case_.find(FoldCase(upper));
  if (bucket == by_folded_case_.end()) return false;
  for (size_t i : bucket->second) {
    if (i != except && EqualsIgnoringAsciiCase(names_[i].host, upper)) return true;
  }
  return false;
}

// As AssignShortNames would name a newcomer, but never with a name taken
// now or before: its own name when no entry has it in any case, else the
// next number of its stem that is free and no entry's host name.
std::string ShortNameTable::NewShortName(const std::string& host) {
  const size_t self = by_host_.at(host);
  std::string upper = ToUpperAscii(host);
  if (IsDosShortName(host) && by_short_name_.count(upper) == 0 &&
      !HostTwinExists(upper, self)) {
    // Kept for a host gone, a name of its own is free again (see Owner).
    auto kept = retired_owner_.find(upper);
    if (kept != retired_owner_.end()) {
      retired_.erase(kept->second);
      retired_owner_.erase(kept);
    }
    return upper;
  }
  MangleKey key = MangleKeyOf(host);
  int& n = next_number_.try_emplace(key, 1).first->second;
  for (;; ++n) {
    std::string candidate = MangledName(key, n);
    if (!Taken(candidate) && !HostTwinExists(candidate, kNone)) {
      ++n;
      return candidate;
    }
  }
}

DirNameCache::DirNameCache(HostFileOps& ops, const EntryVisibility& visibility,
                           Limits limits)
    : ops_(ops), visibility_(visibility), limits_(limits), forgotten_(kForgotten, 0) {
  // Opened at once, so that the descriptors a program holds do not change
  // with its first listing.
  if (limits_.max_directories > 0) watch_fd_ = ops_.WatchOpen();
}

DirNameCache::~DirNameCache() {
  if (watch_fd_ >= 0) ops_.Close(watch_fd_);
}

uint64_t DirNameCache::Salt(const Key& key) {
  return Mix(key.inode * 0x9e3779b97f4a7c15ULL + key.device);
}

// A table evicted or never kept may still be in a holder's hands, naming
// more: it is summed up at every use of the cache until the holder is done
// with it, the last summing up counting.
void DirNameCache::LetGo(const Key& key, std::shared_ptr<ShortNameTable> table) {
  let_go_.emplace_back(key, std::move(table));
}

void DirNameCache::SumUpLetGo() {
  std::vector<std::pair<Key, std::shared_ptr<ShortNameTable>>> held;
  for (auto& [key, table] : let_go_) {
    // A table whose names nobody saw leaves the slot as it was: the names
    // there are still the ones the workstation may hold.
    if (table->NamesHandedOut()) {
      forgotten_[Salt(key) % kForgotten] = table->Fingerprint(Salt(key));
    }
    if (table.use_count() > 1) held.emplace_back(key, std::move(table));
  }
  let_go_ = std::move(held);
}

void DirNameCache::TakeTimes(Dir* dir, const struct stat& st) {
  struct timespec now {};
  std::timespec_get(&now, TIME_UTC);
  dir->mtime = st.st_mtim;
  dir->ctime = st.st_ctim;
  const struct timespec& newest =
      (st.st_ctim.tv_sec > st.st_mtim.tv_sec) ? st.st_ctim : st.st_mtim;
  dir->trusted_times = now.tv_sec - newest.tv_sec > kTimeTrustSeconds;
}

std::shared_ptr<ShortNameTable> DirNameCache::NamesOf(int dir_fd) {
  struct stat st {};
  if (ops_.Fstat(dir_fd, &st) != 0) return nullptr;
  DrainEvents();
  SumUpLetGo();
  Key key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    DirList::iterator it = found->second;
    if (!Usable(*it, st)) {
      // Read again into the same table, so that its short names stay.
      if (it->watch < 0 && watch_fd_ >= 0) {
        it->watch = ops_.WatchDirectory(watch_fd_, dir_fd);
        if (it->watch >= 0) by_watch_[it->watch] = it;
      }
      std::vector<HostDirName> names;
      TakeTimes(&*it, st);
      if (!ReadNames(dir_fd, &names)) {
        int error = errno;
        Evict(it);
        errno = error;
        return nullptr;
      }
      it->table->Update(names);
      it->stale = false;
    }
    it->changed = false;
    it->mtime = st.st_mtim;
    it->ctime = st.st_ctim;
    dirs_.splice(dirs_.begin(), dirs_, it);
    Classify(dir_fd, it->table.get());
    std::shared_ptr<ShortNameTable> table = it->table;
    KeepWithin(limits_.max_directories, limits_.max_names);
    return table;
  }

  bool keep = limits_.max_directories > 0;
  Dir dir;
  dir.key = key;
  if (keep) {
    // Watched before it is read: a change meanwhile then comes as an event
    // too, and applying it again to names that have it already is harmless.
    if (watch_fd_ >= 0) dir.watch = ops_.WatchDirectory(watch_fd_, dir_fd);
  }
  TakeTimes(&dir, st);
  std::vector<HostDirName> names;
  if (!ReadNames(dir_fd, &names)) {
    int error = errno;
    if (dir.watch >= 0) ops_.WatchRemove(watch_fd_, dir.watch);
    errno = error;
    return nullptr;
  }
  auto table = std::make_shared<ShortNameTable>();
  table->Assign(names);
  Classify(dir_fd, table.get());
  uint64_t forerunner = forgotten_[Salt(key) % kForgotten];
  if (forerunner != 0) table->FollowForgotten(forerunner, Salt(key));
  if (!keep || table->Held() > limits_.max_names) {
    if (dir.watch >= 0) ops_.WatchRemove(watch_fd_, dir.watch);
    LetGo(key, table);
    return table;
  }
  dir.table = table;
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

bool DirNameCache::ReadNames(int dir_fd, std::vector<HostDirName>* names) {
  if (!ops_.ListDir(dir_fd, names)) return false;
  names->erase(std::remove_if(names->begin(), names->end(),
                              [&](const HostDirName& name) {
                                return !visibility_.NameVisible(name.name);
                              }),
               names->end());
  return true;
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
    if (name.empty() || !visibility_.NameVisible(name)) continue;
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
  LetGo(it->key, std::move(it->table));
  by_key_.erase(it->key);
  dirs_.erase(it);
}

void DirNameCache::KeepWithin(size_t max_directories, size_t max_names) {
  size_t names = 0;
  for (const Dir& dir : dirs_) names += dir.table->Held();
  // The directory just used, at the front, goes last.
  while (!dirs_.empty() && (dirs_.size() > max_directories || names > max_names)) {
    names -= dirs_.back().table->Held();
    Evict(std::prev(dirs_.end()));
  }
}
