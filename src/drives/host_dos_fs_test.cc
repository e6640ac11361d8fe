#include "drives/dos_fs_test_fixture.h"

namespace {

TEST_F(HostDosFsTest, RemovingALinkLeavesWhatItShows) {
  MakeHostDir("real");
  Write(D("real/data.txt"), "kept");
  MakeHostDir("empty");
  Link("real/data.txt", "alias.txt");
  Link("real", "full");
  Link("empty", "hollow");
  Link("data.txt", "real/locked.txt");
  chmod(D("real/data.txt").c_str(), 0444);

  // Read-only as the file it shows: refused.
  EXPECT_FALSE(fs_.DeleteFile("REAL\\LOCKED.TXT"));
  chmod(D("real/data.txt").c_str(), 0644);
  EXPECT_TRUE(fs_.DeleteFile("ALIAS.TXT"));
  EXPECT_FALSE(fs_.RemoveDir("FULL"));  // shows a directory that is not empty
  EXPECT_TRUE(fs_.RemoveDir("HOLLOW"));
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"empty", "full", "real"}));
  EXPECT_EQ(Read(D("real/data.txt")), "kept");
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{"EMPTY", "FULL", "REAL"}));
  // The directories themselves go as on DOS.
  EXPECT_TRUE(fs_.RemoveDir("EMPTY"));
  EXPECT_TRUE(fs_.DeleteFile("REAL\\LOCKED.TXT"));
  EXPECT_TRUE(fs_.DeleteFile("REAL\\DATA.TXT"));
  EXPECT_TRUE(fs_.RemoveDir("FULL"));
  EXPECT_TRUE(fs_.RemoveDir("REAL"));
  EXPECT_TRUE(HostNames(drive_).empty());
}

TEST_F(HostDosFsTest, MakeRemoveAndDeleteFollowDosRules) {
  MakeHostDir("full");
  Write(D("full/x"), "x");
  MakeHostDir("empty");
  MakeHostDir("Mixed Case");
  Write(D("file.txt"), "f");
  Write(D("locked.txt"), "l");
  chmod(D("locked.txt").c_str(), 0444);
  MakeHostDir("cwd");

  ASSERT_TRUE(fs_.ChangeDir("CWD"));
  struct Case {
    const char* op;
    const char* path;
    bool ok;
  } cases[] = {
      {"mkdir", "\\NEWDIR", true},
      {"mkdir", "\\newdir", false},     // exists, ignoring case
      {"mkdir", "\\FILE.TXT", false},   // taken by a file
      {"mkdir", "\\MIXEDC~1", false},   // taken, by short name
      {"mkdir", "\\NOPE\\SUB", false},  // no parent
      {"mkdir", "", false},
      {"mkdir", "\\", false},
      {"mkdir", ".", false},
      {"mkdir", "..", false},
      {"mkdir", "INSIDE", true},        // relative to C:\CWD
      {"rmdir", "\\FULL", false},       // not empty
      {"rmdir", "\\MISSING", false},
      {"rmdir", "\\FILE.TXT", false},
      {"rmdir", "\\", false},           // a root
      {"rmdir", "C:\\", false},
      {"rmdir", "\\CWD", false},        // the current directory
      {"rmdir", ".", false},
      {"rmdir", "", false},
      {"rmdir", "\\E*", false},         // wildcards are literal names
      {"rmdir", "INSIDE", true},
      {"rmdir", "\\empty", true},
      {"rmdir", "\\MIXEDC~1", true},
      {"del", "\\FILE*", false},
      {"del", "\\MISSING.TXT", false},
      {"del", "\\FULL", false},         // a directory
      {"del", "\\LOCKED.TXT", false},   // read-only
      {"del", "\\", false},
      {"del", "..", false},
      {"del", "\\FILE.TXT", true},
      {"del", "\\FILE.TXT", false},     // gone now
      {"del", "C:\\FULL\\X", true},
  };
  for (const Case& c : cases) {
    std::string op = c.op;
    bool ok = op == "mkdir"   ? fs_.MakeDir(c.path)
              : op == "rmdir" ? fs_.RemoveDir(c.path)
                              : fs_.DeleteFile(c.path);
    EXPECT_EQ(ok, c.ok) << c.op << " " << c.path;
  }
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"NEWDIR", "cwd", "full",
                                                         "locked.txt"}));
  EXPECT_TRUE(HostNames(D("full")).empty());
  EXPECT_TRUE(fs_.MakeDir("\\caf\xE9"));  // the line's ISO-8859-1, the host's UTF-8
  EXPECT_TRUE(Exists(D("caf\xC3\xA9")));
}

TEST_F(HostDosFsTest, HostFailuresEndInPlainFalse) {
  MakeHostDir("sub");
  Write(D("sub/f.txt"), "f");
  ops_.FailCall(HostCall::kListDir, EACCES);
  EXPECT_FALSE(Names("*.*").size());  // an unreadable directory yields nothing
  ops_.ClearFaults();
  ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, "f.txt");
  EXPECT_FALSE(fs_.OpenForRead("SUB\\F.TXT"));
  EXPECT_NE(fs_.LastError().find("Permission denied"), std::string::npos);
  ops_.ClearFaults();
  ops_.FailCall(HostCall::kMkdirAt, EROFS);
  EXPECT_FALSE(fs_.MakeDir("NEW"));
  ops_.FailCall(HostCall::kUnlinkAt, EBUSY);
  EXPECT_FALSE(fs_.DeleteFile("SUB\\F.TXT"));
  EXPECT_FALSE(fs_.RemoveDir("SUB"));
  ops_.ClearFaults();
  EXPECT_EQ(ReadDos("SUB\\F.TXT"), "f");
}

TEST_F(HostDosFsTest, NoDescriptorIsLeft) {
  MakeHostDir("a");
  MakeHostDir("a/b");
  Write(D("a/b/f.txt"), "f");
  Link("a/b", "lnk");
  Link(outside_, "out");
  Write(D("old.txt"), "o");
  const int before = OpenDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    Names("*.*");
    Names("A\\B\\*.*");
    Names("LNK\\*.*");
    fs_.ChangeDir("A\\B");
    CurrentDir();
    fs_.ChangeDir("\\OUT");
    fs_.ChangeDir("\\");
    ReadDos("LNK\\F.TXT");
    ReadDos("OUT\\passwd");
    fs_.MakeDir("NEWDIR");
    fs_.RemoveDir("NEWDIR");
    WriteDos("NEW.TXT", "n");
    fs_.DeleteFile("NEW.TXT");
    WriteDos("OLD.TXT", "replaced");
    { auto abandoned = fs_.CreateForWrite("OLD.TXT"); }
    { auto abandoned = fs_.CreateForWrite("PART.TXT"); }
    fs_.DeleteFile("PART.TXT");
    ops_.FailCall(HostCall::kRenameAt, EIO, 1, 1);
    WriteDos("OLD.TXT", "fails");
    ops_.ClearFaults();
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(Read(D("old.txt")), "replaced");
}

}  // namespace
