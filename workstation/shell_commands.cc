// The commands that work on several remote or local names: ls of another
// directory or of a DOS pattern, get and mget with patterns matched against
// the remote listing, put and mput with local shell patterns, and the listed
// date and time that get -p gives a fetched file.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "workstation/far_end_text.h"
#include "workstation/local_files.h"
#include "workstation/remote_commands.h"
#include "workstation/session.h"

namespace {

bool RemoteNameMatches(const std::string& pattern, const ListingEntry& e) {
  return MatchesDosPattern(ToUpperAscii(pattern), ToUpperAscii(e.name));
}

// The remote names |patterns| stand for: each pattern's matching files (in
// listing order), each plain name as it is. False with a message when a
// pattern matches nothing.
bool ExpandRemote(WsSession& s, const WsCommand& c, const std::vector<std::string>& patterns,
                  std::vector<std::string>* names) {
  for (const std::string& typed : patterns) {
    std::string wire;
    if (!Utf8ToLatin1(typed, &wire) || !HasDosWildcards(wire)) {
      names->push_back(typed);
      continue;
    }
    std::string dir, pattern;
    SplitRemotePath(wire, &dir, &pattern);
    std::vector<ListingEntry> entries;
    WsResult r = ListRemoteEntries(s, dir, &entries);
    if (!r.ok()) {
      ReportResult(s, c, r);
      return false;
    }
    size_t before = names->size();
    for (const ListingEntry& e : entries) {
      if (!e.is_dir && RemoteNameMatches(pattern, e)) {
        names->push_back(Latin1ToUtf8(JoinRemotePath(dir, e.name)));
      }
    }
    if (names->size() == before) {
      ReportFailure(s, c, "no remote file matches '" + typed + "'");
      return false;
    }
  }
  return true;
}

// The local files |patterns| stand for, by the shell's rules; a pattern that
// matches nothing stays as typed (and fails as a missing file).
std::vector<std::string> ExpandLocal(const std::vector<std::string>& patterns) {
  std::vector<std::string> names;
  for (const std::string& p : patterns) {
    glob_t found{};
    if (p.find_first_of("*?[") != std::string::npos &&
        glob(p.c_str(), GLOB_TILDE | GLOB_BRACE, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) names.push_back(found.gl_pathv[i]);
    } else {
      names.push_back(p);
    }
    globfree(&found);
  }
  return names;
}

bool Interrupted(const WsSession& s) { return s.ws->stopped; }

}  // namespace

WsResult ListRemoteEntries(WsSession& s, const std::string& dir,
                           std::vector<ListingEntry>* entries, std::vector<std::string>* shown) {
  entries->clear();
  if (shown) shown->clear();
  if (dir.empty() && s.remote_dir.known) {
    *entries = s.remote_dir.entries;
    if (shown) *shown = s.remote_dir.lines;
    return WsOk();
  }
  std::string back, current;
  if (!dir.empty()) {
    // DIR lists the current directory only: go there and come back.
    WsResult r = ChangeRemoteDirectory(*s.ws, ".", &back);
    if (r.ok()) r = ChangeRemoteDirectory(*s.ws, dir, &current);
    if (!r.ok()) return r;
  }
  std::vector<std::string> lines;
  WsResult r = ListRemoteDirectory(*s.ws, &lines);
  if (!dir.empty()) {
    std::string again;
    WsResult b = ChangeRemoteDirectory(*s.ws, back, &again);
    if (r.ok()) r = b;
  }
  if (!r.ok()) return r;
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    ListingEntry e;
    if (!ParseListingLine(line, &e)) continue;
    entries->push_back(e);
    kept.push_back(line);
  }
  if (dir.empty()) {
    s.remote_dir.known = true;
    s.remote_dir.entries = *entries;
    s.remote_dir.lines = kept;
  }
  if (shown) *shown = std::move(kept);
  return WsOk();
}

namespace {

void ShowListingLine(WsSession& s, const std::string& line) {
  std::string shown = TerminalSafe(Latin1ToUtf8(line));
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  std::fprintf(s.out, "%s\n", shown.c_str());
}

}  // namespace

int RunRemoteListing(WsSession& s, const WsCommand& c) {
  if (c.args.empty()) {
    // Every line as it comes, also those of a listing cut short.
    std::vector<std::string> lines;
    WsResult r = ListRemoteDirectory(*s.ws, &lines);
    RemoteDirCache cache;
    for (const std::string& line : lines) {
      ShowListingLine(s, line);
      ListingEntry e;
      if (!ParseListingLine(line, &e)) continue;
      cache.entries.push_back(e);
      cache.lines.push_back(line);
    }
    // A whole listing is what completion and patterns use next.
    cache.known = r.ok();
    s.remote_dir = std::move(cache);
    return ReportResult(s, c, r);
  }
  std::string wire;
  if (!Utf8ToLatin1(c.args[0], &wire)) {
    return ReportFailure(s, c, "'" + c.args[0] + "' has characters the line cannot carry");
  }
  std::string dir, pattern;
  SplitRemotePath(wire, &dir, &pattern);
  std::vector<ListingEntry> entries;
  std::vector<std::string> lines;
  if (!HasDosWildcards(pattern)) {
    // A file of the directory is shown alone; anything else is listed as a
    // directory.
    WsResult r = ListRemoteEntries(s, dir, &entries, &lines);
    if (!r.ok()) return ReportResult(s, c, r);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].is_dir && EqualsIgnoringAsciiCase(entries[i].name, pattern)) {
        ShowListingLine(s, lines[i]);
        return kWsExitOk;
      }
    }
    dir = wire;
    pattern = "*.*";
  }
  WsResult r = ListRemoteEntries(s, dir, &entries, &lines);
  if (!r.ok()) return ReportResult(s, c, r);
  size_t shown = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!RemoteNameMatches(pattern, entries[i])) continue;
    ShowListingLine(s, lines[i]);
    ++shown;
  }
  if (shown == 0 && pattern != "*.*") {
    return ReportFailure(s, c, "no remote name matches '" + c.args[0] + "'");
  }
  return kWsExitOk;
}

int RunFetchCommand(WsSession& s, const WsCommand& c) {
  const bool many = c.kind == WsCommandKind::kMget;
  std::string wire;
  const bool pattern =
      !many && Utf8ToLatin1(c.args[0], &wire) && HasDosWildcards(wire);
  if (!many && !pattern) {
    return FetchOne(s, c, c.args[0], c.args.size() > 1 ? c.args[1] : "", nullptr);
  }
  if (pattern && c.recursive) return ReportFailure(s, c, "-r takes one directory, no pattern");
  std::string into;
  std::vector<std::string> patterns = c.args;
  if (pattern && c.args.size() > 1) {
    into = c.args[1];
    if (!IsDirectory(into)) return ReportFailure(s, c, "'" + into + "' is no local folder");
    patterns.resize(1);
  }
  std::vector<std::string> names;
  if (!ExpandRemote(s, c, patterns, &names)) return kWsExitFailed;
  TransferTally tally;
  int status = kWsExitOk;
  for (const std::string& name : names) {
    if (FetchOne(s, c, name, into, &tally) != kWsExitOk) status = kWsExitFailed;
    if (Interrupted(s) || s.ws->gone) break;
  }
  ShowNote(s, "fetched " + TallyText(tally) + " in all");
  return status;
}

int RunStoreCommand(WsSession& s, const WsCommand& c) {
  const bool many = c.kind == WsCommandKind::kMput;
  const bool pattern = !many && c.args[0].find_first_of("*?[") != std::string::npos;
  if (!many && !pattern) {
    return StoreOne(s, c, c.args[0], c.args.size() > 1 ? c.args[1] : "", nullptr);
  }
  if (pattern && c.args.size() > 1) {
    return ReportFailure(s, c, "a pattern stores each file under its own name: give no NAME");
  }
  std::vector<std::string> names = ExpandLocal(many ? c.args : std::vector<std::string>{c.args[0]});
  TransferTally tally;
  int status = kWsExitOk;
  for (const std::string& name : names) {
    if (StoreOne(s, c, name, "", &tally) != kWsExitOk) status = kWsExitFailed;
    if (Interrupted(s) || s.ws->gone) break;
  }
  ShowNote(s, "stored " + TallyText(tally) + " in all");
  return status;
}

int RunRemoveCommand(WsSession& s, const WsCommand& c) {
  std::vector<std::string> names;
  if (!ExpandRemote(s, c, c.args, &names)) return kWsExitFailed;
  s.remote_dir.known = false;
  int status = kWsExitOk;
  for (const std::string& name : names) {
    std::string wire;
    if (!Utf8ToLatin1(name, &wire)) {
      status = ReportFailure(s, c, "'" + name + "' has characters the line cannot carry");
      continue;
    }
    WsResult r = DeleteRemoteFile(*s.ws, wire);
    if (!r.ok()) {
      status = ReportResult(s, c, r);
      if (Halted(*s.ws) || s.relink) break;
      continue;
    }
    if (names.size() > 1) ShowNote(s, "removed '" + name + "'");
  }
  return status;
}

namespace {

// The time DOS keeps for |e| (local time); false when it gives none.
bool ListedTime(const ListingEntry& e, time_t* t) {
  std::tm when{};
  if (std::sscanf(e.date.c_str(), "%d/%d/%d", &when.tm_mday, &when.tm_mon, &when.tm_year) != 3 ||
      std::sscanf(e.time.c_str(), "%d:%d:%d", &when.tm_hour, &when.tm_min, &when.tm_sec) != 3) {
    return false;
  }
  when.tm_mon -= 1;
  when.tm_year -= 1900;
  when.tm_isdst = -1;  // DOS keeps local time
  *t = std::mktime(&when);
  return *t != static_cast<time_t>(-1);
}

}  // namespace

bool GiveListedDates(WsSession& s, const std::vector<FetchedItem>& fetched,
                     std::string* error) {
  // Each remote directory is listed once; the items are dated last first,
  // so that a directory's own date is set after its contents have stopped
  // changing it.
  std::map<std::string, std::vector<ListingEntry>> listings;
  bool ok = true;
  for (auto item = fetched.rbegin(); item != fetched.rend(); ++item) {
    const std::string& name = item->remote_name;
    if (name.empty() || name == "." || name == "..") continue;  // no listing names it
    auto listing = listings.find(item->remote_dir);
    if (listing == listings.end()) {
      std::vector<ListingEntry> entries;
      WsResult r = ListRemoteEntries(s, item->remote_dir, &entries);
      if (!r.ok()) {
        *error = "fetched, but the listing for the dates failed: " + r.message;
        return false;
      }
      listing = listings.emplace(item->remote_dir, std::move(entries)).first;
    }
    if (Halted(*s.ws)) return false;
    const ListingEntry* listed = nullptr;
    for (const ListingEntry& e : listing->second) {
      if (e.is_dir == item->is_dir && EqualsIgnoringAsciiCase(e.name, name)) listed = &e;
    }
    time_t when = 0;
    if (listed == nullptr || !ListedTime(*listed, &when)) {
      *error = "fetched, but the listing gives no date for " + item->local;
      ok = false;
    } else if (!SetFetchedTime(*item, when, error)) {
      ok = false;
    }
  }
  return ok;
}
