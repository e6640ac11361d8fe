// What a directory shows the workstation: its entries with short names,
// links shown as their targets, attributes and dates, and the find first /
// find next searches over them.
#include "drives/host_dos_fs.h"

#include <algorithm>
#include <cstring>

#include "drives/confined_path.h"
#include "drives/dos_time.h"
#include "drives/short_names.h"

namespace {

uint8_t AttributesOf(const std::string& host_name, const struct stat& st) {
  uint8_t attribute = 0;
  if (S_ISDIR(st.st_mode)) {
    attribute |= kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    attribute |= kAttrArchive;
  } else {
    attribute |= kAttrSystem;
  }
  if ((st.st_mode & S_IWUSR) == 0) attribute |= kAttrReadOnly;
  if (host_name != "." && host_name != ".." && !host_name.empty() && host_name[0] == '.') {
    attribute |= kAttrHidden;
  }
  return attribute;
}

DosDirEntry MakeDirEntry(const std::string& short_name, const std::string& host_name,
                         const struct stat& st) {
  DosDirEntry entry;
  entry.attribute = AttributesOf(host_name, st);
  DosStamp stamp = PackHostTime(st.st_mtime);
  entry.date = stamp.date;
  entry.time = stamp.time;
  entry.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  size_t n = std::min(short_name.size(), sizeof(entry.name) - 1);
  std::memcpy(entry.name, short_name.data(), n);
  entry.name[n] = '\0';
  return entry;
}

// DOS finds hidden, system and directory entries only when the mask asks.
bool MaskAdmits(uint8_t attribute, uint8_t mask) {
  uint8_t special = attribute & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return (special & ~mask) == 0;
}

}  // namespace

bool HostDosFileSystem::ListWalked(const Drive& drive, const HostPath& walked,
                                   Listing* listing) {
  std::vector<HostPath> chain;
  if (!RealOfWalked(drive, walked, &listing->real, &chain)) return false;
  UniqueFd dir(ops_, OpenRealDir(drive, listing->real));
  if (!dir.ok()) return false;
  listing->names = names_cache_.NamesOf(dir.get());
  if (!listing->names) return HostFailed("readdir", JoinHostPath(walked));
  listing->link_targets.clear();
  ShortNameTable& names = *listing->names;
  for (size_t i : names.MaybeLinks()) {
    bool is_link = false;
    HostPath target;
    bool shown = EntryVisible(drive, dir.get(), listing->real, names.Host(i), chain, &is_link,
                              &target);
    if (shown && is_link) listing->link_targets.emplace(i, std::move(target));
    names.SetShown(i, shown);
  }
  return true;
}

HostDosFileSystem::Entry HostDosFileSystem::EntryAt(Listing& listing, size_t index) {
  Entry entry;
  entry.host = listing.names->Host(index);
  entry.index = index;
  auto link = listing.link_targets.find(index);
  entry.link = link != listing.link_targets.end();
  if (entry.link) {
    entry.real = link->second;
  } else {
    entry.real = listing.real;
    entry.real.push_back(entry.host);
  }
  return entry;
}

HostDosFileSystem::Found HostDosFileSystem::Lookup(Listing* listing,
                                                   const std::string& dos_name, Entry* found) {
  size_t index = listing->names->Find(dos_name);
  if (index == ShortNameTable::kNone) return Found::kAbsent;
  if (index == ShortNameTable::kRefused) return Found::kRefused;
  *found = EntryAt(*listing, index);
  return Found::kEntry;
}

bool HostDosFileSystem::LoadStat(const Drive& drive, Entry* entry) {
  if (entry->have_stat) return true;
  if (!StatReal(drive, entry->real, &entry->st)) return false;
  entry->have_stat = true;
  return true;
}

bool HostDosFileSystem::ResolveNamed(const char* path, Purpose purpose, Named* named) {
  if (purpose == Purpose::kChange && OnReadOnlyDrive(path)) return false;
  HostPath walked;
  if (!ParseDosPath(path, true, &named->drive, &walked, &named->name)) return false;
  if (named->name == "." || named->name == "..") return false;
  const Drive& drive = drives_[static_cast<size_t>(named->drive)];
  if (!ListWalked(drive, walked, &named->listing)) return false;
  named->found = Lookup(&named->listing, named->name, &named->entry);
  return true;
}

bool HostDosFileSystem::FindFirst(const char* pattern, uint8_t attribute_mask,
                                  DosFindRecord* record) {
  record->matches.clear();
  record->next = 0;
  if (pattern == nullptr) return false;
  std::string text(pattern);
  size_t start = (text.size() >= 2 && text[1] == ':') ? 2 : 0;
  size_t cut = text.find_last_of("\\/");
  if (cut == std::string::npos || cut < start) cut = start;
  else ++cut;
  std::string dir_part = text.substr(0, cut);
  std::string name = text.substr(cut);
  if (name.empty()) return false;

  int index = -1;
  HostPath walked;
  if (!ParseDosPath(dir_part.c_str(), false, &index, &walked, nullptr)) return false;
  const Drive& drive = drives_[static_cast<size_t>(index)];
  bool wild = HasDosWildcards(name);
  Listing listing;
  if (!ListWalked(drive, walked, &listing)) return false;  // unreadable: nothing

  auto offer = [&](const std::string& short_name, const std::string& host,
                   const struct stat& st) {
    DosDirEntry entry = MakeDirEntry(short_name, host, st);
    if (drive.read_only) entry.attribute |= kAttrReadOnly;
    if (MaskAdmits(entry.attribute, attribute_mask)) record->matches.push_back(entry);
  };
  if (!walked.empty()) {
    // A subdirectory begins with "." and "..", as on DOS.
    struct stat st {};
    if ((!wild && name == ".") || (wild && MatchesDosPattern(name, "."))) {
      if (StatReal(drive, listing.real, &st)) offer(".", ".", st);
    }
    if ((!wild && name == "..") || (wild && MatchesDosPattern(name, ".."))) {
      HostPath parent_walked(walked.begin(), walked.end() - 1);
      HostPath parent_real;
      if (RealOfWalked(drive, parent_walked, &parent_real, nullptr) &&
          StatReal(drive, parent_real, &st)) {
        offer("..", "..", st);
      }
    }
  }
  if (wild) {
    // Entries that are no links are read through the directory itself.
    UniqueFd dir(ops_, OpenRealDir(drive, listing.real));
    if (!dir.ok()) return false;
    ShortNameTable& names = *listing.names;
    size_t matched = 0;
    for (size_t i : names.InShortNameOrder()) {
      const std::string& short_name = names.ShortName(i);
      if (!MatchesDosPattern(name, short_name)) continue;
      ++matched;
      if (listing.link_targets.count(i) != 0) {
        Entry entry = EntryAt(listing, i);
        if (LoadStat(drive, &entry)) offer(short_name, entry.host, entry.st);
        continue;
      }
      struct stat st {};
      if (ops_.FstatAt(dir.get(), names.Host(i).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        offer(short_name, names.Host(i), st);
      }
    }
    // The workstation has seen every name of the directory now.
    if (matched == names.InShortNameOrder().size()) names.Listed();
  } else if (name != "." && name != "..") {
    Entry entry;
    if (Lookup(&listing, name, &entry) == Found::kEntry && LoadStat(drive, &entry)) {
      offer(listing.names->ShortName(entry.index), entry.host, entry.st);
    }
  }
  return FindNext(record);
}

bool HostDosFileSystem::FindNext(DosFindRecord* record) {
  if (record->next >= record->matches.size()) return false;
  static_cast<DosDirEntry&>(*record) = record->matches[record->next++];
  return true;
}
