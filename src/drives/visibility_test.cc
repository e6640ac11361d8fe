#include "drives/visibility.h"

#include <gtest/gtest.h>

#include "drives/dos_fs_test_fixture.h"

namespace {

TEST(EntryVisibilityTest, TemporariesAndHiddenPatternsDoNotExist) {
  EntryVisibility visibility;
  std::string error;
  ASSERT_TRUE(visibility.Hide(".git", &error)) << error;
  ASSERT_TRUE(visibility.Hide("*.bak", &error)) << error;
  ASSERT_TRUE(visibility.Hide("secret?", &error)) << error;
  struct Case {
    const char* name;
    bool visible;
  } cases[] = {
      {"readme.txt", true},
      {".git", false},
      {".GIT", false},  // the workstation cannot tell the two apart
      {".gitignore", true},
      {"old.bak", false},
      {"OLD.BAK", false},
      {".x.bak", false},  // '*' takes a leading dot too
      {"old.bak2", true},
      {"secret1", false},
      {"secret", true},
      {"secret12", true},
      {".glimbrel-tmp-host-12-1", false},
      {".glimbrel-tmp", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibility.NameVisible(c.name), c.visible) << c.name;
    EXPECT_EQ(visibility.NewNameUsable(c.name), c.visible) << c.name;
  }
}

TEST(EntryVisibilityTest, NamesTheHostCannotHoldAreNoNewNames) {
  EntryVisibility visibility;
  for (const std::string& name : {std::string(), std::string("."), std::string(".."),
                                  std::string("a/b"), std::string(256, 'x'),
                                  std::string("a\0b", 3)}) {
    EXPECT_FALSE(visibility.NewNameUsable(name)) << name;
  }
  EXPECT_TRUE(visibility.NewNameUsable(std::string(255, 'x')));
}

TEST(EntryVisibilityTest, PatternsThatCanMatchNoNameAreRefused) {
  EntryVisibility visibility;
  for (const char* pattern : {"", "dir/file", "/"}) {
    std::string error;
    EXPECT_FALSE(visibility.Hide(pattern, &error)) << pattern;
    EXPECT_NE(error.find("name alone"), std::string::npos) << error;
  }
  EXPECT_TRUE(visibility.NameVisible("dir"));
}

}  // namespace

// The DOS view over a drive with hidden names: nothing hidden is listed,
// reached by any name or link, walked through, made, replaced or removed.
class HiddenNamesTest : public HostDosFsTest {
 protected:
  void SetUp() override {
    HostDosFsTest::SetUp();
    std::string error;
    ASSERT_TRUE(fs_.HideNames(".git", &error)) << error;
    ASSERT_TRUE(fs_.HideNames("*.bak", &error)) << error;
    MakeHostDir(".git");
    Write(D(".git/config"), "hidden config");
    MakeHostDir(".git/objects");
    Write(D("old.bak"), "hidden backup");
    Write(D("keep.txt"), "kept");
    MakeHostDir("sub");
    Write(D("sub/inner.BAK"), "hidden inner");
    Write(D("sub/ok.txt"), "ok");
    MakeHostDir("only");
    Write(D("only/x.bak"), "the only entry");
    Link(".git", "togit");
    Link(".git/config", "deep.txt");
    Link("old.bak", "tobak.txt");
    Link(D(".git/config"), "absolute.txt");
    Link("../.git", "sub/up");
    Link(".git/../keep.txt", "through.txt");
    Link("keep.txt", "fine.txt");
  }
};

TEST_F(HiddenNamesTest, NothingHiddenIsListedOrReachedByAnyNameOrLink) {
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{"FINE.TXT", "KEEP.TXT", "ONLY", "SUB"}));
  EXPECT_EQ(Names("SUB\\*.*"), (std::vector<std::string>{".", "..", "OK.TXT"}));
  EXPECT_EQ(Names("ONLY\\*.*"), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(ReadDos("FINE.TXT"), "kept");
  const std::string before = Snapshot(drive_);
  // Hidden names in any case, and links that lead into what is hidden, by
  // their own names.
  const char* names[] = {".git",         ".GIT",          ".git\\config",   ".GIT\\CONFIG",
                         "old.bak",      "OLD.BAK",       "OLD~1.BAK",       "togit",
                         "togit\\config", "deep.txt",    "tobak.txt",       "absolute.txt",
                         "sub\\up",      "sub\\up\\config", "SUB\\INNER.BAK", "through.txt",
                         "\\.git\\objects", ".git\\..\\keep.txt", ".glimbrel-tmp-x-1-1"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    DosFindRecord record;
    EXPECT_FALSE(Find(name, &record));
    EXPECT_EQ(fs_.OpenForRead(name), nullptr);
    EXPECT_FALSE(fs_.ChangeDir(name));
    EXPECT_FALSE(fs_.DeleteFile(name));
    EXPECT_FALSE(fs_.RemoveDir(name));
    EXPECT_FALSE(fs_.MakeDir(name));
    EXPECT_EQ(fs_.CreateForWrite(name), nullptr);
    EXPECT_EQ(CurrentDir(), "C:\\");
  }
  // New names that would be hidden are names that cannot be used.
  for (const char* name : {"NEW.BAK", "sub\\new.bak", ".GIT2\\..\\.git"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs_.MakeDir(name));
    EXPECT_EQ(fs_.CreateForWrite(name), nullptr);
  }
  // A directory holding hidden entries alone lists empty but is not empty:
  // removing it would take them with it.
  EXPECT_FALSE(fs_.RemoveDir("ONLY"));
  EXPECT_EQ(Snapshot(drive_), before);
  // What is not hidden works as ever.
  EXPECT_TRUE(fs_.MakeDir("NEW"));
  EXPECT_TRUE(WriteDos("SUB\\OK.TXT", "replaced"));
  EXPECT_EQ(Read(D("sub/ok.txt")), "replaced");
  EXPECT_EQ(Read(D("sub/inner.BAK")), "hidden inner");
}
