#include "drives/short_name_cache.h"

#include "wire/wire_format.h"
#include "testing/file_bytes.h"
#include "testing/scoped_temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/host_dos_fs.h"
#include "drives/short_names.h"
#include "testing/fake_host_file_ops.h"

namespace {

// What a table answers after a run of changes, set beside what its short
// names promise: every entry keeps the name it had, a name once handed out
// never goes to another host name, names are unique, and each name and
// host name finds its entry; a name whose entry went is refused.
struct NameHistory {
  std::map<std::string, std::string> owner;  // short name to host, ever
  std::map<std::string, std::string> name_of;  // host to short name, ever
};

void ExpectStable(ShortNameTable& table, const std::set<std::string>& hosts,
                  NameHistory* history) {
  std::set<std::string> shown;
  for (size_t i : table.InShortNameOrder()) {
    const std::string& host = table.Host(i);
    const std::string& short_name = table.ShortName(i);
    EXPECT_TRUE(shown.insert(short_name).second) << short_name << " twice";
    EXPECT_LE(short_name.size(), 12u);
    auto had = history->name_of.find(host);
    if (had != history->name_of.end()) {
      EXPECT_EQ(short_name, had->second) << host;
    }
    auto owned = history->owner.find(short_name);
    if (owned != history->owner.end()) {
      EXPECT_EQ(owned->second, host) << short_name;
    }
    history->name_of[host] = short_name;
    history->owner[short_name] = host;
  }
  ASSERT_EQ(shown.size(), hosts.size());
  for (const auto& [short_name, host] : history->owner) {
    size_t found = table.Find(short_name);
    if (hosts.count(host) != 0) {
      ASSERT_NE(found, ShortNameTable::kNone) << short_name;
      ASSERT_NE(found, ShortNameTable::kRefused) << short_name;
      EXPECT_EQ(table.Host(found), host) << short_name;
    } else {
      // A name of its own is free again while no entry has it in any case.
      bool twin = false;
      for (const std::string& other : hosts) twin = twin || EqualsIgnoringAsciiCase(other, short_name);
      const bool own = short_name.find('~') == std::string::npos;
      EXPECT_EQ(found, own && !twin ? ShortNameTable::kNone : ShortNameTable::kRefused)
          << short_name << " of " << host;
    }
  }
  for (const std::string& host : hosts) {
    // A host name that is another entry's short name means that entry.
    auto owned = history->owner.find(host);
    const std::string want = owned == history->owner.end() ? host : owned->second;
    size_t found = table.Find(host);
    if (hosts.count(want) == 0) {
      EXPECT_EQ(found, ShortNameTable::kRefused) << host;
    } else {
      ASSERT_LT(found, table.size()) << host;
      EXPECT_EQ(table.Host(found), want) << host;
    }
  }
}

// What a table answers, set beside what the names alone give: the short
// names AssignShortNames hands out, and each lookup done the long way.
void ExpectSameAsFresh(ShortNameTable& table, const std::set<std::string>& hosts,
                       const std::vector<std::string>& probes) {
  std::vector<std::string> list(hosts.begin(), hosts.end());
  std::vector<std::string> shorts = AssignShortNames(list);
  ASSERT_EQ(table.InShortNameOrder().size(), list.size());
  std::set<std::string> from_table, expected;
  for (size_t i : table.InShortNameOrder()) {
    from_table.insert(table.Host(i) + " " + table.ShortName(i));
  }
  for (size_t i = 0; i < list.size(); ++i) expected.insert(list[i] + " " + shorts[i]);
  EXPECT_EQ(from_table, expected);
  for (const std::string& probe : probes) {
    std::string want;
    std::string utf8 = Latin1ToUtf8(probe);
    for (size_t i = 0; i < list.size() && want.empty(); ++i) {
      if (list[i] == utf8 || list[i] == probe) want = list[i];
    }
    for (size_t i = 0; i < list.size() && want.empty(); ++i) {
      if (EqualsIgnoringAsciiCase(shorts[i], probe)) want = list[i];
    }
    for (size_t i = 0; i < list.size() && want.empty(); ++i) {
      if (EqualsIgnoringCase(list[i], utf8)) want = list[i];  // sorted: the first twin
    }
    size_t found = table.Find(probe);
    EXPECT_EQ(found == ShortNameTable::kNone ? "" : table.Host(found), want) << probe;
  }
}

// Names that crowd the same short names, case twins, valid 8.3 names and
// names that look like mangled ones.
const std::vector<std::string>& CrowdedNames() {
  static const std::vector<std::string> pool = {
      "readme.txt", "README.TXT", "Readme.Txt", "long file name.text", "long file name 2.text",
      "longfi~1.tex", "LONGFI~2.TEX", "a", "A", "caf\xc3\xa9.doc", "CAF\xc3\x89.DOC",
      ".hidden", "x.y.z", "data.tar.gz", "NOTES", "notes.", "~1", "_~1", "12345678.123",
      "123456789.1234"};
  return pool;
}

TEST(ShortNameTableTest, AFreshTableGivesTheNamesOfTheSetAlone) {
  const std::vector<std::string>& pool = CrowdedNames();
  std::vector<std::string> probes = pool;
  for (const char* p : {"README.TXT", "LONGFI~1.TEX", "LONGFI~3.TEX", "CAF\xe9.DOC", "caf\xe9.doc",
                        "A", "HIDDEN~1", "X~1.Z", "NOTES", "DATA~1.GZ", "MISSING"}) {
    probes.push_back(p);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    std::set<std::string> hosts;
    for (const std::string& name : pool) {
      if (random() % 2 == 0) hosts.insert(name);
    }
    std::vector<HostDirName> names;
    for (const std::string& host : hosts) names.push_back({host, false});
    ShortNameTable table;
    table.Assign(names);
    ExpectSameAsFresh(table, hosts, probes);
  }
}

TEST(ShortNameTableTest, ChangesKeepEveryNameAndNeverHandOneOnToAnotherFile) {
  const std::vector<std::string>& pool = CrowdedNames();
  std::mt19937 random(7);
  ShortNameTable table;
  std::set<std::string> hosts;
  table.Assign({});
  NameHistory history;
  for (int step = 0; step < 300; ++step) {
    const std::string& name = pool[random() % pool.size()];
    if (random() % 3 == 0) {
      table.Remove(name);
      hosts.erase(name);
    } else {
      table.Add(name);
      hosts.insert(name);
    }
    if (step % 10 == 0) {
      SCOPED_TRACE("step " + std::to_string(step));
      ExpectStable(table, hosts, &history);
    }
  }
  ExpectStable(table, hosts, &history);
}

TEST(ShortNameTableTest, HiddenEntriesNeitherShowNorAreFoundButKeepTheirNames) {
  ShortNameTable table;
  table.Assign({{"readme.txt", false}, {"README.TXT", true}});
  size_t link = table.Find("README.TXT");
  ASSERT_NE(link, ShortNameTable::kNone);
  ASSERT_EQ(table.ShortName(link), "README~1.TXT");
  table.SetShown(link, false);
  ASSERT_EQ(table.InShortNameOrder().size(), 1u);
  size_t plain = table.InShortNameOrder()[0];
  EXPECT_EQ(table.Host(plain), "readme.txt");
  EXPECT_EQ(table.ShortName(plain), "README~2.TXT");  // its name does not move
  EXPECT_EQ(table.Find("README~1.TXT"), ShortNameTable::kRefused);
  table.SetShown(link, true);
  EXPECT_EQ(table.Find("README~1.TXT"), link);
}

// What the directory |dir| holds on the host: each name with its contents.
std::map<std::string, std::string> HostFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string data;
    ReadWholeFile(entry.path().string(), &data);
    files[entry.path().filename().string()] = data;
  }
  return files;
}

std::string ReadAll(std::unique_ptr<DosFile> file) {
  if (!file) return "<refused>";
  std::string data;
  uint8_t buffer[256];
  for (size_t n; (n = file->Read(buffer, sizeof(buffer))) > 0;) {
    data.append(reinterpret_cast<char*>(buffer), n);
  }
  return data;
}

bool WriteAll(HostDosFileSystem& fs, const std::string& path, const std::string& data) {
  std::unique_ptr<DosFile> file = fs.CreateForWrite(path.c_str());
  if (!file) return false;
  bool ok = file->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) ==
            data.size();
  return file->Commit() && ok;
}

class DirNameCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made here, not with the fixture: a test may tear down and set up again.
    temp_.emplace("name-cache-test");
    ASSERT_FALSE(temp_->path().empty());
    base_ = temp_->path();
    drive_ = base_ + "/drive";
    ASSERT_EQ(mkdir(drive_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0755), 0);
    Write(base_ + "/outside/secret.txt", "secret");
    ASSERT_EQ(mkdir(D("big").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(D("sub").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) {
      Write(D("big/" + std::string(i % 2 == 0 ? "a long name " : "F") + std::to_string(i) +
              (i % 2 == 0 ? ".text" : ".DAT")),
            "file " + std::to_string(i));
    }
  }
  void TearDown() override { ASSERT_TRUE(temp_->Remove()); }

  static void Write(const std::string& path, const std::string& data) {
    WriteWholeFile(path, data);
  }
  std::string D(const std::string& rel) const { return drive_ + "/" + rel; }

  std::unique_ptr<HostDosFileSystem> NewFs(HostFileOps& ops,
                                           DirNameCache::Limits limits = {}) {
    auto fs = std::make_unique<HostDosFileSystem>(ops, limits);
    std::string error;
    EXPECT_TRUE(fs->AddDrive('C', drive_, &error)) << error;
    return fs;
  }

  // A directory's listing as the workstation sees it.
  static std::string Listing(HostDosFileSystem& fs, const std::string& pattern) {
    std::string out;
    DosFindRecord record;
    for (bool more = fs.FindFirst(pattern.c_str(), kSearchAllMask, &record); more;
         more = fs.FindNext(&record)) {
      out += std::string(record.name) + " " + std::to_string(record.attribute) + " " +
             std::to_string(record.size) + "\n";
    }
    return out;
  }

  // What a file system that never saw the drive before lists.
  std::string FreshListing(const std::string& pattern) {
    return Listing(*NewFs(LinuxHostFileOps()), pattern);
  }

  // The entries of |dir| by short name, each read through the name listed:
  // a file as its contents ("<refused>" when it cannot be read), a
  // directory as "dir".
  static std::map<std::string, std::string> View(HostDosFileSystem& fs,
                                                 const std::string& dir) {
    std::map<std::string, std::string> view;
    DosFindRecord record;
    std::vector<DosDirEntry> entries;
    for (bool more = fs.FindFirst((dir + "\\*.*").c_str(), kSearchAllMask, &record); more;
         more = fs.FindNext(&record)) {
      entries.push_back(record);
    }
    for (const DosDirEntry& entry : entries) {
      std::string name = entry.name;
      if (name == "." || name == "..") continue;
      if ((entry.attribute & kAttrDirectory) != 0) {
        view[name] = "dir";
        continue;
      }
      view[name] = ReadAll(fs.OpenForRead((dir + "\\" + name).c_str()));
    }
    return view;
  }

  // |now| shows what the host holds, as a fresh start would, and every entry
  // of |before| still there (and not in |moved|) under the name it had.
  void ExpectSeenAndStable(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& now,
                           const std::string& dir, const std::set<std::string>& moved) {
    std::multiset<std::string> seen, fresh;
    for (const auto& [name, what] : now) seen.insert(what);
    for (const auto& [name, what] : View(*NewFs(LinuxHostFileOps()), dir)) fresh.insert(what);
    EXPECT_EQ(seen, fresh) << dir;
    for (const auto& [name, what] : before) {
      if (moved.count(what) != 0 || seen.count(what) == 0) continue;
      auto it = now.find(name);
      EXPECT_TRUE(it != now.end() && it->second == what) << dir << "\\" << name << " moved";
    }
  }

  std::optional<ScopedTempDir> temp_;
  std::string base_, drive_;
};

TEST_F(DirNameCacheTest, HostChangesShowAtOnceWithOrWithoutWatches) {
  for (bool watches : {true, false}) {
    SCOPED_TRACE(watches ? "watched" : "no watches");
    FakeHostFileOps ops;
    if (!watches) ops.RefuseWatches();
    std::unique_ptr<HostDosFileSystem> fs = NewFs(ops);
    ASSERT_EQ(Listing(*fs, "BIG\\*.*"), FreshListing("BIG\\*.*"));
    // Each change comes within the same tick of the directory's times as
    // the listing before it.
    const std::vector<std::function<void()>> changes = {
        [&] { Write(D("big/a long name 0.text2"), "new 0"); },
        [&] { ASSERT_EQ(unlink(D("big/a long name 2.text").c_str()), 0); },
        [&] {
          ASSERT_EQ(rename(D("big/F1.DAT").c_str(), D("big/a long name 1.text").c_str()), 0);
        },
        [&] { ASSERT_EQ(rename(D("big/F3.DAT").c_str(), D("sub/F3.DAT").c_str()), 0); },
        [&] { Write(D("big/f5.dat"), "twin"); },
        [&] { ASSERT_EQ(mkdir(D("big/ALONGN~1.TEX").c_str(), 0755), 0); },
    };
    // Files that changed their name are new entries.
    const std::set<std::string> moved = {"file 1", "file 3", "file 5"};
    std::map<std::string, std::string> big = View(*fs, "BIG"), sub = View(*fs, "SUB");
    const std::map<std::string, std::string> start = big;
    std::string start_name_of_file_2;
    for (const auto& [name, what] : start) {
      if (what == "file 2") start_name_of_file_2 = name;
    }
    for (const auto& change : changes) {
      change();
      std::map<std::string, std::string> big_now = View(*fs, "BIG");
      std::map<std::string, std::string> sub_now = View(*fs, "SUB");
      ExpectSeenAndStable(big, big_now, "BIG", moved);
      ExpectSeenAndStable(sub, sub_now, "SUB", moved);
      big = big_now;
      sub = sub_now;
    }
    // The name of the file deleted is no one's, and the newcomers' names
    // were never another file's.
    for (const auto& [name, what] : big) {
      auto first = start.find(name);
      if (first != start.end()) {
        EXPECT_EQ(first->second, what) << name;
      }
    }
    EXPECT_EQ(big.count(start_name_of_file_2), 0u);
    // Put the tree back for the other round.
    TearDown();
    SetUp();
  }
}

TEST_F(DirNameCacheTest, OwnChangesShowAtOnce) {
  std::unique_ptr<HostDosFileSystem> fs = NewFs(LinuxHostFileOps());
  std::map<std::string, std::string> before = View(*fs, "BIG");
  std::unique_ptr<DosFile> file = fs->CreateForWrite("BIG\\new name of mine.txt");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(Listing(*fs, "BIG\\NEWNAM~1.TXT"), "NEWNAM~1.TXT 32 0\n");
  ASSERT_TRUE(fs->MakeDir("BIG\\f7.dat2"));
  ASSERT_TRUE(fs->DeleteFile("BIG\\ALONGN~1.TEX"));
  file = fs->CreateForWrite("BIG\\F9.DAT");  // a replacement
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3u);
  ASSERT_TRUE(file->Commit());
  ExpectSeenAndStable(before, View(*fs, "BIG"), "BIG", {"file 9"});
  EXPECT_EQ(Listing(*fs, "BIG\\F9.DAT"), "F9.DAT 32 3\n");
  EXPECT_EQ(Listing(*fs, "BIG\\ALONGN~1.TEX"), "");  // deleted, and no one's name
}

TEST_F(DirNameCacheTest, NamesTurnedIntoLinksToOutsideAreStillRefused) {
  std::unique_ptr<HostDosFileSystem> fs = NewFs(LinuxHostFileOps());
  Write(D("sub/plain.txt"), "plain");
  ASSERT_EQ(mkdir(D("sub/inner").c_str(), 0755), 0);
  Write(D("sub/inner/deep.txt"), "deep");
  ASSERT_EQ(mkdir(D("target").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../target", D("sub/tolink").c_str()), 0);
  ASSERT_NE(fs->OpenForRead("SUB\\PLAIN.TXT"), nullptr);
  ASSERT_NE(fs->OpenForRead("SUB\\INNER\\DEEP.TXT"), nullptr);
  ASSERT_NE(Listing(*fs, "SUB\\TOLINK"), "");

  // Swapped behind the cache's back for links that lead outside.
  const std::string outside = base_ + "/outside";
  ASSERT_EQ(unlink(D("sub/plain.txt").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), D("sub/plain.txt").c_str()), 0);
  ASSERT_EQ(rename(D("sub/inner").c_str(), D("inner.old").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), D("sub/inner").c_str()), 0);
  Write(outside + "/deep.txt", "outside");
  // A link's target changes where its own directory does not.
  ASSERT_EQ(rmdir(D("target").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), D("target").c_str()), 0);

  EXPECT_EQ(fs->OpenForRead("SUB\\PLAIN.TXT"), nullptr);
  EXPECT_EQ(fs->OpenForRead("SUB\\INNER\\DEEP.TXT"), nullptr);
  EXPECT_EQ(fs->OpenForRead("SUB\\TOLINK\\SECRET.TXT"), nullptr);
  EXPECT_FALSE(fs->ChangeDir("SUB\\INNER"));
  EXPECT_EQ(Listing(*fs, "SUB\\*.*"), FreshListing("SUB\\*.*"));
  EXPECT_EQ(Listing(*fs, "SUB\\TOLINK"), "");
}

TEST_F(DirNameCacheTest, ALinkLeftOutShowsAgainWhenAFileTakesItsName) {
  for (bool watches : {true, false}) {
    SCOPED_TRACE(watches ? "watched" : "no watches");
    FakeHostFileOps ops;
    if (!watches) ops.RefuseWatches();
    std::unique_ptr<HostDosFileSystem> fs = NewFs(ops);
    ASSERT_EQ(symlink((base_ + "/outside/secret.txt").c_str(), D("sub/x.txt").c_str()), 0);
    ASSERT_EQ(Listing(*fs, "SUB\\*.*"), ". 16 0\n.. 16 0\n");
    Write(D("sub/new"), "plain");
    ASSERT_EQ(rename(D("sub/new").c_str(), D("sub/x.txt").c_str()), 0);
    EXPECT_EQ(ReadAll(fs->OpenForRead("SUB\\X.TXT")), "plain");
    ASSERT_EQ(unlink(D("sub/x.txt").c_str()), 0);
  }
}

TEST_F(DirNameCacheTest, EvictedAndOversizedDirectoriesAreOnlySlower) {
  FakeHostFileOps ops;
  // One directory kept at a time, and "big" too big to keep at all.
  std::unique_ptr<HostDosFileSystem> fs = NewFs(ops, {1, 100});
  Write(D("sub/one.txt"), "1");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Listing(*fs, "BIG\\*.*"), FreshListing("BIG\\*.*"));
    EXPECT_EQ(Listing(*fs, "SUB\\*.*"), FreshListing("SUB\\*.*"));
    EXPECT_EQ(Listing(*fs, "*.*"), FreshListing("*.*"));
    Write(D("sub/round " + std::to_string(round) + ".txt"), "");
    Write(D("big/round " + std::to_string(round) + ".txt"), "");
  }
  // A directory kept is read once while it stays unchanged, one evicted
  // again each time.
  std::unique_ptr<HostDosFileSystem> kept = NewFs(ops, {2, 1000});
  int before = ops.Calls(HostCall::kListDir);
  for (int i = 0; i < 5; ++i) ASSERT_NE(kept->OpenForRead("SUB\\ONE.TXT"), nullptr);
  EXPECT_EQ(ops.Calls(HostCall::kListDir) - before, 2);  // the root and SUB
  before = ops.Calls(HostCall::kListDir);
  for (int i = 0; i < 5; ++i) ASSERT_NE(fs->OpenForRead("SUB\\ONE.TXT"), nullptr);
  // (The root, kept from the listing before, is read again from the second
  // time on.)
  EXPECT_EQ(ops.Calls(HostCall::kListDir) - before, 9);
}

TEST_F(DirNameCacheTest, AFileAddedOnTheHostMovesNoNameToAnotherFile) {
  enum Command { kDelete, kFetch, kReplace };
  for (bool watches : {true, false}) {
    for (Command command : {kDelete, kFetch, kReplace}) {
      SCOPED_TRACE(std::string(watches ? "watched, " : "no watches, ") +
                   (command == kDelete ? "delete" : command == kFetch ? "fetch" : "replace"));
      FakeHostFileOps ops;
      if (!watches) ops.RefuseWatches();
      std::unique_ptr<HostDosFileSystem> fs = NewFs(ops);
      Write(D("sub/longname_b.txt"), "b");
      ASSERT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~1.TXT", "b"}}));
      // Sorted first, it would take ~1 from a fresh start.
      Write(D("sub/longname_a.txt"), "a");
      switch (command) {
        case kDelete:
          ASSERT_TRUE(fs->DeleteFile("SUB\\LONGNA~1.TXT"));
          EXPECT_EQ(HostFiles(D("sub")),
                    (std::map<std::string, std::string>{{"longname_a.txt", "a"}}));
          break;
        case kFetch:
          EXPECT_EQ(ReadAll(fs->OpenForRead("SUB\\LONGNA~1.TXT")), "b");
          break;
        case kReplace:
          ASSERT_TRUE(WriteAll(*fs, "SUB\\LONGNA~1.TXT", "new b"));
          EXPECT_EQ(HostFiles(D("sub")),
                    (std::map<std::string, std::string>{{"longname_a.txt", "a"},
                                                        {"longname_b.txt", "new b"}}));
          break;
      }
      if (command != kDelete) {
        EXPECT_EQ(View(*fs, "SUB")["LONGNA~1.TXT"], command == kFetch ? "b" : "new b");
      }
      EXPECT_EQ(View(*fs, "SUB")["LONGNA~2.TXT"], "a");
      // A fresh start over the same directory gives the names of today.
      EXPECT_EQ(View(*NewFs(LinuxHostFileOps()), "SUB")["LONGNA~1.TXT"], "a");
      TearDown();
      SetUp();
    }
  }
}

TEST_F(DirNameCacheTest, ANameFreedIsNeverHandedToAnotherFile) {
  std::unique_ptr<HostDosFileSystem> fs = NewFs(LinuxHostFileOps());
  Write(D("sub/longname_b.txt"), "b");
  Write(D("sub/readme.txt"), "readme");
  ASSERT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~1.TXT", "b"},
                                                                  {"README.TXT", "readme"}}));
  ASSERT_EQ(unlink(D("sub/longname_b.txt").c_str()), 0);
  Write(D("sub/longname_c.txt"), "c");
  Write(D("sub/README.txt"), "twin");
  EXPECT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~2.TXT", "c"},
                                                                  {"README.TXT", "readme"},
                                                                  {"README~1.TXT", "twin"}}));
  // The number of the file gone reaches nothing, and makes nothing new.
  EXPECT_EQ(fs->OpenForRead("SUB\\LONGNA~1.TXT"), nullptr);
  EXPECT_FALSE(fs->DeleteFile("SUB\\LONGNA~1.TXT"));
  EXPECT_EQ(fs->CreateForWrite("SUB\\LONGNA~1.TXT"), nullptr);
  EXPECT_FALSE(fs->MakeDir("SUB\\LONGNA~1.TXT"));
  // A name of its own (no '~') whose file went, while a case twin holds
  // another name: refused, the twin is not what was listed.
  ASSERT_EQ(unlink(D("sub/readme.txt").c_str()), 0);
  EXPECT_EQ(fs->OpenForRead("SUB\\README.TXT"), nullptr);
  EXPECT_FALSE(fs->DeleteFile("SUB\\README.TXT"));
  EXPECT_EQ(fs->CreateForWrite("SUB\\README.TXT"), nullptr);
  EXPECT_EQ(HostFiles(D("sub")), (std::map<std::string, std::string>{
                                     {"README.txt", "twin"}, {"longname_c.txt", "c"}}));
  // The same host name back is the same name again; a name of its own with
  // no entry left in any case is the name of that host name again.
  Write(D("sub/longname_b.txt"), "b again");
  ASSERT_EQ(unlink(D("sub/README.txt").c_str()), 0);
  ASSERT_TRUE(WriteAll(*fs, "SUB\\README.TXT", "new readme"));
  EXPECT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~1.TXT", "b again"},
                                                                  {"LONGNA~2.TXT", "c"},
                                                                  {"README.TXT", "new readme"}}));
}

TEST_F(DirNameCacheTest, ADirectoryForgottenRefusesItsNamesUntilListedAgain) {
  struct Case {
    const char* what;
    DirNameCache::Limits limits;
  };
  const Case cases[] = {{"evicted", {1, 1000}}, {"never kept", {4, 0}}, {"no cache", {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHostFileOps ops;
    std::unique_ptr<HostDosFileSystem> fs = NewFs(ops, c.limits);
    Write(D("sub/longname_b.txt"), "b");
    ASSERT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~1.TXT", "b"}}));
    Listing(*fs, "BIG\\*.*");  // the other directory pushes SUB out
    // Unchanged, it gives the same names again: nothing is refused.
    EXPECT_EQ(ReadAll(fs->OpenForRead("SUB\\LONGNA~1.TXT")), "b");
    Listing(*fs, "BIG\\*.*");
    Write(D("sub/longname_a.txt"), "a");
    const auto before = HostFiles(D("sub"));
    EXPECT_EQ(fs->OpenForRead("SUB\\LONGNA~1.TXT"), nullptr);
    EXPECT_FALSE(fs->DeleteFile("SUB\\LONGNA~1.TXT"));
    EXPECT_FALSE(WriteAll(*fs, "SUB\\LONGNA~1.TXT", "x"));
    EXPECT_EQ(HostFiles(D("sub")), before);
    // A long name is a host name, and still reaches its file.
    EXPECT_EQ(ReadAll(fs->OpenForRead("SUB\\longname_b.txt")), "b");
    // The listing shows the names from now on.
    EXPECT_EQ(View(*fs, "SUB"), (std::map<std::string, std::string>{{"LONGNA~1.TXT", "a"},
                                                                    {"LONGNA~2.TXT", "b"}}));
    EXPECT_TRUE(fs->DeleteFile("SUB\\LONGNA~1.TXT"));
    EXPECT_EQ(HostFiles(D("sub")), (std::map<std::string, std::string>{{"longname_b.txt", "b"}}));
    TearDown();
    SetUp();
  }
}

// Host changes between listings and commands, at random (seeded, so a
// failure comes back the same): a command either reaches the file its name
// was listed for, as that file is now, or is refused and changes nothing.
TEST_F(DirNameCacheTest, RandomHostChangesNeverMakeANameReachAnotherFile) {
  const std::vector<std::string> pool = {
      "longname_a.txt", "longname_b.txt", "longname_c.txt", "LONGNAME_D.TXT", "readme.txt",
      "README.TXT",     "Readme.txt",     "longna~1.txt",   "LONGNA~2.TXT",   "a very long one",
      "a very long two", "x.y.z",          "notes",          "NOTES",          "longname.t"};
  struct Case {
    const char* what;
    DirNameCache::Limits limits;
    bool watches;
    bool lists_elsewhere;  // lists another directory between steps
  };
  const Case cases[] = {
      {"kept, watched", {}, true, false},
      {"kept, no watches", {}, false, false},
      {"evicted between steps", {1, 1000}, true, true},
      {"never kept", {4, 2}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(2026);
    FakeHostFileOps ops;
    if (!c.watches) ops.RefuseWatches();
    std::unique_ptr<HostDosFileSystem> fs = NewFs(ops, c.limits);
    ASSERT_EQ(mkdir(D("rnd").c_str(), 0755), 0);
    const std::string dir = D("rnd");
    int made = 0;
    auto fresh_content = [&] { return "v" + std::to_string(++made); };
    auto pick = [&](const std::vector<std::string>& from) {
      return from[random() % from.size()];
    };
    std::map<std::string, std::string> listed;  // short name to the host name listed
    int served = 0;
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::map<std::string, std::string> host = HostFiles(dir);
      std::vector<std::string> present, absent;
      for (const std::string& name : pool) (host.count(name) ? present : absent).push_back(name);
      const auto what = random() % 10;
      if (what < 4) {
        // A change on the host.
        const auto change = random() % 4;
        if (change == 0 && !absent.empty()) {
          Write(dir + "/" + pick(absent), fresh_content());
        } else if (change == 1 && !present.empty()) {
          ASSERT_EQ(unlink((dir + "/" + pick(present)).c_str()), 0);
        } else if (change == 2 && !present.empty() && !absent.empty()) {
          ASSERT_EQ(rename((dir + "/" + pick(present)).c_str(), (dir + "/" + pick(absent)).c_str()),
                    0);
        } else if (!present.empty()) {
          // Replaced as an editor does: a new file renamed over the old.
          Write(dir + "/new", fresh_content());
          ASSERT_EQ(rename((dir + "/new").c_str(), (dir + "/" + pick(present)).c_str()), 0);
        }
      } else if (what < 6) {
        std::map<std::string, std::string> view = View(*fs, "RND");
        // A directory that just fell out of the cache refuses the names of
        // the listing taken from its last table; the next listing serves.
        bool refused = false;
        for (const auto& [name, data] : view) refused = refused || data == "<refused>";
        if (refused) view = View(*fs, "RND");
        std::map<std::string, std::string> by_content;
        for (const auto& [name, data] : host) by_content[data] = name;
        std::multiset<std::string> seen, there;
        listed.clear();
        for (const auto& [short_name, data] : view) {
          seen.insert(data);
          listed[short_name] = by_content[data];
        }
        for (const auto& [name, data] : host) there.insert(data);
        ASSERT_EQ(seen, there);
      } else if (!listed.empty()) {
        std::vector<std::string> names;
        for (const auto& [short_name, host_name] : listed) names.push_back(short_name);
        const std::string short_name = pick(names);
        const std::string& meant = listed[short_name];
        const std::string path = "RND\\" + short_name;
        // What the name may reach: the file it was listed for; once that
        // went, a name of its own (no '~') is that name in any case again.
        std::set<std::string> may_reach;
        if (host.count(meant) != 0) {
          may_reach.insert(meant);
        } else if (short_name.find('~') == std::string::npos) {
          for (const auto& [name, data] : host) {
            if (EqualsIgnoringAsciiCase(name, short_name)) may_reach.insert(name);
          }
          if (may_reach.empty()) may_reach.insert(short_name);  // made anew
        }
        std::map<std::string, std::string> now;
        std::string reached;
        bool done = false;
        switch (random() % 3) {
          case 0: {
            std::string data = ReadAll(fs->OpenForRead(path.c_str()));
            done = data != "<refused>";
            for (const auto& [name, contents] : host) {
              if (done && contents == data) reached = name;
            }
            break;
          }
          case 1:
            done = fs->DeleteFile(path.c_str());
            now = HostFiles(dir);
            for (const auto& [name, contents] : host) {
              if (done && now.count(name) == 0) reached = name;
            }
            break;
          default: {
            const std::string data = fresh_content();
            done = WriteAll(*fs, path, data);
            now = HostFiles(dir);
            for (const auto& [name, contents] : now) {
              if (done && contents == data) reached = name;
            }
            break;
          }
        }
        now = HostFiles(dir);
        std::map<std::string, std::string> expected = host;
        if (done) {
          ++served;
          EXPECT_EQ(may_reach.count(reached), 1u)
              << short_name << " listed for " << meant << " reached " << reached;
          if (now.count(reached) == 0) expected.erase(reached);
          else expected[reached] = now[reached];
        }
        EXPECT_EQ(now, expected) << short_name << " for " << meant;
        // Kept and watched, a file still there is always reached.
        if (c.watches && c.limits.max_directories > 1 && host.count(meant) != 0) {
          EXPECT_TRUE(done) << short_name << " for " << meant;
        }
      }
      if (c.lists_elsewhere && random() % 2 == 0) Listing(*fs, "SUB\\*.*");
    }
    EXPECT_GT(served, 10);  // commands did run, not only refusals
    fs.reset();
    TearDown();
    SetUp();
  }
}

}  // namespace
