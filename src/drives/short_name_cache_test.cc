#include "drives/short_name_cache.h"

#include "link/wire_format.h"
#include "testing/file_bytes.h"
#include "testing/scoped_temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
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

TEST(ShortNameTableTest, ChangesGiveTheNamesAFreshListingWould) {
  // Names that crowd the same short names, case twins, valid 8.3 names and
  // names that look like mangled ones.
  const std::vector<std::string> pool = {
      "readme.txt", "README.TXT", "Readme.Txt", "long file name.text", "long file name 2.text",
      "longfi~1.tex", "LONGFI~2.TEX", "a", "A", "caf\xc3\xa9.doc", "CAF\xc3\x89.DOC",
      ".hidden", "x.y.z", "data.tar.gz", "NOTES", "notes.", "~1", "_~1", "12345678.123",
      "123456789.1234"};
  std::vector<std::string> probes = pool;
  for (const char* p : {"README.TXT", "LONGFI~1.TEX", "LONGFI~3.TEX", "CAF\xe9.DOC", "caf\xe9.doc",
                        "A", "HIDDEN~1", "X~1.Z", "NOTES", "DATA~1.GZ", "MISSING"}) {
    probes.push_back(p);
  }
  std::mt19937 random(7);
  ShortNameTable table;
  std::set<std::string> hosts;
  table.Assign({});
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
      // Lookups between changes, without the short names worked out anew.
      for (const std::string& probe : {std::string("README.TXT"), std::string("notes")}) {
        size_t found = table.Find(probe);
        (void)found;
      }
      ExpectSameAsFresh(table, hosts, probes);
    }
  }
  ExpectSameAsFresh(table, hosts, probes);
}

TEST(ShortNameTableTest, HiddenEntriesNeitherShowNorTakeNames) {
  ShortNameTable table;
  table.Assign({{"readme.txt", false}, {"README.TXT", true}});
  size_t link = table.Find("README.TXT");
  ASSERT_NE(link, ShortNameTable::kNone);
  table.SetShown(link, false);
  // With its twin out of the way, readme.txt has its own name again.
  ExpectSameAsFresh(table, {"readme.txt"}, {"README.TXT", "readme.txt"});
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
            "");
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
        [&] { Write(D("big/a long name 0.text2"), "x"); },
        [&] { ASSERT_EQ(unlink(D("big/a long name 2.text").c_str()), 0); },
        [&] {
          ASSERT_EQ(rename(D("big/F1.DAT").c_str(), D("big/a long name 1.text").c_str()), 0);
        },
        [&] { ASSERT_EQ(rename(D("big/F3.DAT").c_str(), D("sub/F3.DAT").c_str()), 0); },
        [&] { Write(D("big/f5.dat"), "twin"); },
        [&] { ASSERT_EQ(mkdir(D("big/ALONGN~1.TEX").c_str(), 0755), 0); },
    };
    for (const auto& change : changes) {
      change();
      EXPECT_EQ(Listing(*fs, "BIG\\*.*"), FreshListing("BIG\\*.*"));
      EXPECT_EQ(Listing(*fs, "SUB\\*.*"), FreshListing("SUB\\*.*"));
      // A lookup by name, too, sees the change.
      EXPECT_EQ(Listing(*fs, "BIG\\ALONGN~2.TEX"), FreshListing("BIG\\ALONGN~2.TEX"));
    }
    // Put the tree back for the other round.
    TearDown();
    SetUp();
  }
}

TEST_F(DirNameCacheTest, OwnChangesShowAtOnce) {
  std::unique_ptr<HostDosFileSystem> fs = NewFs(LinuxHostFileOps());
  ASSERT_EQ(Listing(*fs, "BIG\\*.*"), FreshListing("BIG\\*.*"));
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
  EXPECT_EQ(Listing(*fs, "BIG\\*.*"), FreshListing("BIG\\*.*"));
  EXPECT_EQ(Listing(*fs, "BIG\\F9.DAT"), "F9.DAT 32 3\n");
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

}  // namespace
