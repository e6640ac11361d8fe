#include "drives/dos_fs_test_fixture.h"

namespace {

TEST_F(HostDosFsTest, NothingOutsideTheDriveIsReachable) {
  MakeHostDir("sub");
  MakeHostDir("sub/deep");
  Write(D("sub/keep.txt"), "k");
  Link(outside_ + "/etc", "etclink");           // absolute, outside
  Link("../outside/passwd", "pwlink");          // relative, outside
  Link("../../../outside", "sub/deep/up");      // climbs out
  Link(outside_, "sub/outdir");
  Link("/etc", "rootetc");
  const std::string before = Snapshot(outside_);

  ASSERT_TRUE(fs_.ChangeDir("SUB\\DEEP"));
  // Not listed anywhere.
  EXPECT_EQ(Names("C:\\*.*"), (std::vector<std::string>{"SUB"}));
  EXPECT_EQ(Names("C:\\SUB\\*.*"), (std::vector<std::string>{".", "..", "DEEP", "KEEP.TXT"}));
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{".", ".."}));

  const char* escapes[] = {
      "..\\..\\..",        "..\\..\\..\\outside", "C:\\..\\..",      "\\..\\etc",
      // The links by their exact host names: a create or mkdir must not go
      // through them either.
      "\\..\\outside",     "C:\\..\\outside\\etc", "\\etclink",      "\\pwlink",
      "up",                "UP\\etc",             "\\sub\\outdir",   "\\SUB\\OUTDIR\\etc",
      "\\rootetc",         "/../outside/passwd",  "..\\..\\..\\outside\\passwd",
      "C:../../../outside",
  };
  for (const char* path : escapes) {
    const std::string file = std::string(path) + "\\passwd";
    const std::string fresh = std::string(path) + "\\NEW";
    EXPECT_FALSE(fs_.ChangeDir(path)) << path;
    EXPECT_EQ(CurrentDir(), "C:\\SUB\\DEEP") << path;
    EXPECT_TRUE(Names((std::string(path) + "\\*.*").c_str()).empty()) << path;
    DosFindRecord record;
    EXPECT_FALSE(Find(path, &record)) << path;
    EXPECT_FALSE(Find(file.c_str(), &record)) << path;
    EXPECT_FALSE(fs_.OpenForRead(path)) << path;
    EXPECT_FALSE(fs_.CreateForWrite(path)) << path;
    EXPECT_FALSE(fs_.MakeDir(path)) << path;
    EXPECT_FALSE(fs_.OpenForRead(file.c_str())) << path;
    EXPECT_FALSE(fs_.CreateForWrite(file.c_str())) << path;
    EXPECT_FALSE(fs_.CreateForWrite(fresh.c_str())) << path;
    EXPECT_FALSE(fs_.MakeDir(fresh.c_str())) << path;
    EXPECT_FALSE(fs_.RemoveDir(path)) << path;
    EXPECT_FALSE(fs_.RemoveDir((std::string(path) + "\\etc").c_str())) << path;
    EXPECT_FALSE(fs_.DeleteFile(file.c_str())) << path;
    EXPECT_FALSE(fs_.DeleteFile(path)) << path;
  }
  EXPECT_EQ(Snapshot(outside_), before);
  EXPECT_TRUE(Exists(D("etclink")));
  EXPECT_TRUE(Exists(D("pwlink")));
}

TEST_F(HostDosFsTest, LinksInsideTheDriveWorkAsTheirTargets) {
  MakeHostDir("real");
  MakeHostDir("real/inner");
  Write(D("real/data.txt"), "linked data");
  Link("real/data.txt", "alias.txt");
  Link(drive_ + "/real", "absdir");  // absolute, but inside
  Link("real", "reldir");
  Link(".", "real/self");             // would make a tree walk endless
  Link("..", "real/inner/parent");
  Link("missing", "dangling");

  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{"ABSDIR", "ALIAS.TXT", "REAL", "RELDIR"}));
  DosFindRecord record;
  ASSERT_TRUE(Find("ALIAS.TXT", &record));
  EXPECT_EQ(record.attribute, kAttrArchive);
  EXPECT_EQ(record.size, 11u);
  ASSERT_TRUE(Find("ABSDIR", &record));
  EXPECT_EQ(record.attribute, kAttrDirectory);
  EXPECT_EQ(ReadDos("ALIAS.TXT"), "linked data");
  EXPECT_EQ(ReadDos("ABSDIR\\DATA.TXT"), "linked data");
  EXPECT_EQ(Names("REAL\\*.*"), (std::vector<std::string>{".", "..", "DATA.TXT", "INNER"}));
  EXPECT_EQ(Names("REAL\\INNER\\*.*"), (std::vector<std::string>{".", ".."}));

  // Entered by a link, left by "..": back where the walk came from.
  ASSERT_TRUE(fs_.ChangeDir("RELDIR"));
  EXPECT_EQ(CurrentDir(), "C:\\RELDIR");
  EXPECT_EQ(ReadDos("DATA.TXT"), "linked data");
  ASSERT_TRUE(fs_.ChangeDir(".."));
  EXPECT_EQ(CurrentDir(), "C:\\");

  // Replacing through a link writes the target and leaves the link.
  ASSERT_TRUE(WriteDos("ALIAS.TXT", "new data"));
  EXPECT_EQ(Read(D("real/data.txt")), "new data");
  struct stat st {};
  ASSERT_EQ(lstat(D("alias.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(HostNames(D("real")), (std::vector<std::string>{"data.txt", "inner", "self"}));
}

TEST_F(HostDosFsTest, LinkLoopsAndFanOutsEndQuickly) {
  MakeHostDir("dir");
  Write(D("dir/file.txt"), "end of the chain");
  Link("loop", "loop");
  Link("ping", "pong");
  Link("pong", "ping");
  // A chain of ten links is resolved like any other path.
  Link("dir", "chain10");
  for (int i = 9; i >= 1; --i) {
    Link("chain" + std::to_string(i + 1), "chain" + std::to_string(i));
  }
  // Each level names the next thirty times: followed level by level that
  // would be 30^5 resolutions; counted as the kernel counts, it ends at once.
  for (int level = 0; level < 5; ++level) {
    std::string target;
    for (int k = 0; k < 30; ++k) {
      target += (level == 4 ? std::string("dir") : "fan" + std::to_string(level + 1)) +
                "/../";
    }
    Link(target + "dir", "fan" + std::to_string(level));
  }
  std::vector<std::string> listed = Names("*.*");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "CHAIN1"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "FAN0"), 0);
  for (const char* name : {"loop", "ping", "pong"}) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ToUpperAscii(name)), 0) << name;
    EXPECT_FALSE(fs_.ChangeDir(name)) << name;
    EXPECT_FALSE(fs_.CreateForWrite(name)) << name;  // nor written through
  }
  EXPECT_EQ(ReadDos("CHAIN1\\FILE.TXT"), "end of the chain");
  EXPECT_FALSE(fs_.ChangeDir("FAN0"));
  EXPECT_EQ(ReadDos("FAN0\\FILE.TXT"), "<no file>");
}

}  // namespace
