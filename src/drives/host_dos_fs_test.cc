#include "drives/host_dos_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drives/short_names.h"
#include "platform/fake_host_file_ops.h"
#include "platform/scoped_time_zone.h"

namespace {

int CountOpenFds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Every path below |root| with its kind, size, mode, time and contents: two
// snapshots differ when anything there was touched.
std::string Snapshot(const std::string& root) {
  std::ostringstream out;
  std::vector<std::string> pending = {""};
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string path = root + rel;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    out << rel << " " << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
        << st.st_mtim.tv_nsec << "\n";
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      out << in.rdbuf() << "\n";
    } else if (S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(path.c_str());
      std::set<std::string> names;
      while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
      }
      if (dir != nullptr) closedir(dir);
      for (const std::string& name : names) pending.push_back(rel + "/" + name);
    }
  }
  return out.str();
}

class HostDosFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/dosfs-test-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    drive_ = base_ + "/drive";
    outside_ = base_ + "/outside";
    ASSERT_EQ(mkdir(drive_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    Write(outside_ + "/passwd", "secret");
    ASSERT_EQ(mkdir((outside_ + "/etc").c_str(), 0755), 0);
    Write(outside_ + "/etc/passwd", "root:x:0:0");
    utc_ = std::make_unique<ScopedTimeZone>("UTC");
    std::string error;
    ASSERT_TRUE(fs_.AddDrive('C', drive_, &error)) << error;
  }

  void TearDown() override {
    std::string command = "chmod -R u+rwx '" + base_ + "' && rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static void Write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  std::string D(const std::string& rel) const { return drive_ + "/" + rel; }
  void MakeHostDir(const std::string& rel) { ASSERT_EQ(mkdir(D(rel).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), D(rel).c_str()), 0);
  }

  // The short names a search yields, in order.
  std::vector<std::string> Names(const char* pattern, uint8_t mask = kSearchAllMask) {
    std::vector<std::string> names;
    DosFindRecord record;
    for (bool more = fs_.FindFirst(pattern, mask, &record); more;
         more = fs_.FindNext(&record)) {
      names.push_back(record.name);
    }
    return names;
  }
  bool Find(const char* pattern, DosFindRecord* record) {
    return fs_.FindFirst(pattern, kSearchAllMask, record);
  }
  std::string CurrentDir() {
    char text[256];
    if (!fs_.CurrentDirText(text, sizeof(text))) return "<none>";
    return text;
  }
  std::string ReadDos(const char* path) {
    std::unique_ptr<DosFile> file = fs_.OpenForRead(path);
    if (!file) return "<no file>";
    std::string data;
    uint8_t buffer[100];
    for (size_t n; (n = file->Read(buffer, sizeof(buffer))) > 0;) {
      data.append(reinterpret_cast<char*>(buffer), n);
    }
    return data;
  }
  bool WriteDos(const char* path, const std::string& data) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite(path);
    if (!file) return false;
    file->SetBuffer(32000);
    bool ok = file->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) ==
              data.size();
    return file->Commit() && ok;
  }
  std::vector<std::string> HostNames(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return {names.begin(), names.end()};
  }

  std::string base_, drive_, outside_;
  std::unique_ptr<ScopedTimeZone> utc_;  // puts the old zone back, whatever a test set
  FakeHostFileOps ops_;
  HostDosFileSystem fs_{ops_};
};

void SetTime(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0);
}

TEST_F(HostDosFsTest, FindRecordsCarryAttributesDatesAndSizes) {
  Write(D("readme.txt"), std::string(1234, 'x'));
  chmod(D("readme.txt").c_str(), 0444);
  SetTime(D("readme.txt"), 737649128);  // 14:32:08 on 17 May 1993
  MakeHostDir("subdir");
  SetTime(D("subdir"), 720781500);  // 09:05:00 on 3 November 1992
  Write(D(".hidden"), "h");
  ASSERT_EQ(mkfifo(D("pipe").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(D(".pipe").c_str(), 0444), 0);
  MakeHostDir("rodir");
  chmod(D("rodir").c_str(), 0555);
  {
    // A sparse file past 4 GiB: the size is the host's, 64 bits.
    int fd = open(D("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);
    close(fd);
  }

  struct Case {
    const char* pattern;
    uint8_t attribute;
    uint16_t date, time;
    uint64_t size;
  } cases[] = {
      {"README.TXT", kAttrReadOnly | kAttrArchive, 0x1AB1, 0x7404, 1234},
      {"SUBDIR", kAttrDirectory, 0x1963, 0x48A0, 0},
      {"PIPE", kAttrSystem, 0, 0, 0},
      {"PIPE~1", kAttrHidden | kAttrSystem | kAttrReadOnly, 0, 0, 0},
      {"RODIR", kAttrDirectory | kAttrReadOnly, 0, 0, 0},
      {"BIG.BIN", kAttrArchive, 0, 0, 5000000000ULL},
  };
  for (const Case& c : cases) {
    DosFindRecord record;
    ASSERT_TRUE(Find(c.pattern, &record)) << c.pattern;
    EXPECT_STREQ(record.name, c.pattern);
    EXPECT_EQ(record.attribute, c.attribute) << c.pattern;
    if (c.date != 0) {
      EXPECT_EQ(record.date, c.date) << c.pattern;
      EXPECT_EQ(record.time, c.time) << c.pattern;
    }
    EXPECT_EQ(record.size, c.size) << c.pattern;
  }
  DosFindRecord hidden;
  ASSERT_TRUE(Find(".hidden", &hidden));
  EXPECT_EQ(hidden.attribute, kAttrHidden | kAttrArchive);
  EXPECT_STREQ(hidden.name, "HIDDEN~1");
}

TEST_F(HostDosFsTest, DatesOutsideTheDosCalendarAreClamped) {
  struct Case {
    const char* zone;
    time_t mtime;
    uint16_t date, time;
  } cases[] = {
      {"UTC", 0, 0x0021, 0x0000},                   // 1970
      {"UTC", 315532799, 0x0021, 0x0000},           // 1979-12-31 23:59:59
      {"UTC", 315532800, 0x0021, 0x0000},           // 1980-01-01 00:00:00 itself
      {"UTC", 315547200, 0x0021, 0x2000},           // 1980-01-01 04:00:00
      {"EST5", 315547200, 0x0021, 0x0000},          // 23:00 on 31 December 1979 there
      {"UTC", 4354819198, 0xFF9F, 0xBF7D},          // 2107-12-31 23:59:58
      {"UTC", 4354819200, 0xFF9F, 0xBF7D},          // 2108
      {"UTC", 7258118400, 0xFF9F, 0xBF7D},          // 2200
      {"EST5", 4354819200, 0xFF9F, 0x9800},         // 19:00 on 31 December 2107 there
  };
  Write(D("file.txt"), "f");
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    SetTime(D("file.txt"), c.mtime);
    DosFindRecord record;
    ASSERT_TRUE(Find("FILE.TXT", &record));
    EXPECT_EQ(record.date, c.date) << c.zone << " " << c.mtime;
    EXPECT_EQ(record.time, c.time) << c.zone << " " << c.mtime;
  }
}

TEST_F(HostDosFsTest, MaskAdmitsHiddenSystemAndDirectoriesOnlyWhenAsked) {
  Write(D("plain.txt"), "p");
  Write(D("ro.txt"), "r");
  chmod(D("ro.txt").c_str(), 0444);
  Write(D(".dot"), "d");
  MakeHostDir("dir");
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);
  struct Case {
    uint8_t mask;
    std::vector<std::string> names;
  } cases[] = {
      {0x00, {"PLAIN.TXT", "RO.TXT"}},
      {kAttrHidden, {"DOT~1", "PLAIN.TXT", "RO.TXT"}},
      {kAttrSystem, {"FIFO", "PLAIN.TXT", "RO.TXT"}},
      {kAttrDirectory, {"DIR", "PLAIN.TXT", "RO.TXT"}},
      {kSearchAllMask, {"DIR", "DOT~1", "FIFO", "PLAIN.TXT", "RO.TXT"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Names("*.*", c.mask), c.names) << int(c.mask);
}

TEST_F(HostDosFsTest, SearchOrderDotsFirstInSubdirectoriesThenByShortName) {
  EXPECT_TRUE(Names("*.*").empty());  // an empty root: nothing, not even "."
  MakeHostDir("sub");
  for (const char* name : {"zeta.txt", "Alpha.txt", "middle", "b c.txt", "inner"}) {
    if (std::string(name) == "inner") {
      MakeHostDir(std::string("sub/") + name);
    } else {
      Write(D(std::string("sub/") + name), name);
    }
  }
  EXPECT_EQ(Names("*.*"), (std::vector<std::string>{"SUB"}));
  std::vector<std::string> expected = {".",      "..",        "ALPHA.TXT", "BC~1.TXT",
                                       "INNER",  "MIDDLE",    "ZETA.TXT"};
  EXPECT_EQ(Names("SUB\\*.*"), expected);
  EXPECT_EQ(Names("C:\\SUB\\*.*"), expected);
  EXPECT_EQ(Names("c:/sub/*.TXT"), (std::vector<std::string>{"ALPHA.TXT", "BC~1.TXT",
                                                             "ZETA.TXT"}));
  ASSERT_TRUE(fs_.ChangeDir("SUB"));
  EXPECT_EQ(Names("*.*"), expected);
  EXPECT_EQ(Names("*"), (std::vector<std::string>{".", "..", "INNER", "MIDDLE"}));
  EXPECT_EQ(Names("?????.*"), (std::vector<std::string>{".", "..", "ALPHA.TXT", "BC~1.TXT",
                                                       "INNER", "ZETA.TXT"}));
  EXPECT_EQ(Names("..\\*.*"), (std::vector<std::string>{"SUB"}));
  EXPECT_EQ(Names("INNER\\*.*"), (std::vector<std::string>{".", ".."}));
}

TEST_F(HostDosFsTest, NestedSearchesKeepTheirOwnState) {
  MakeHostDir("a");
  MakeHostDir("b");
  Write(D("a/one"), "1");
  Write(D("a/two"), "2");
  Write(D("b/three"), "3");
  std::vector<std::string> walk;
  DosFindRecord outer;
  for (bool more = fs_.FindFirst("*.*", kSearchAllMask, &outer); more;
       more = fs_.FindNext(&outer)) {
    std::string dir = outer.name;
    DosFindRecord inner;
    for (bool in = fs_.FindFirst((dir + "\\*.*").c_str(), kSearchAllMask, &inner); in;
         in = fs_.FindNext(&inner)) {
      walk.push_back(dir + "\\" + inner.name);
    }
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"A\\.", "A\\..", "A\\ONE", "A\\TWO", "B\\.",
                                            "B\\..", "B\\THREE"}));
}

TEST_F(HostDosFsTest, EveryListedShortNameFindsItsFileAgain) {
  const std::vector<std::string> hosts = {
      "readme.txt",  "README.TXT",      "ReadMe.Txt", "Long File Name.txt",
      "a.b.c",       ".profile",        "caf\xC3\xA9.txt", "with space",
      "UPPER.DOC",   "LONGFI~1.TXT",    "semi;colon", "x+y",
      "\xE9t\xE9.txt"};  // ISO-8859-1 bytes on the host: no UTF-8
  for (const std::string& host : hosts) Write(D(host), "data of " + host);
  std::vector<std::string> listed = Names("*.*");
  ASSERT_EQ(listed.size(), hosts.size());
  std::set<std::string> contents;
  for (const std::string& name : listed) {
    EXPECT_LE(name.size(), 12u);
    EXPECT_EQ(ToUpperAscii(name), name);
    std::string data = ReadDos(name.c_str());
    EXPECT_EQ(data.rfind("data of ", 0), 0u) << name;
    contents.insert(data);
    DosFindRecord again;
    ASSERT_TRUE(Find(name.c_str(), &again)) << name;
    EXPECT_EQ(again.name, name);
    if (!IsDosShortName(data.substr(8)) || data == "data of readme.txt" ||
        data == "data of README.TXT" || data == "data of ReadMe.Txt") {
      EXPECT_NE(name.find('~'), std::string::npos) << name;
    }
  }
  EXPECT_EQ(contents.size(), hosts.size());  // every file reached exactly once
  EXPECT_EQ(Names("*.*"), listed);           // stable while nothing changes
  // Host names work too: exact first, then ignoring case; the line's
  // ISO-8859-1 bytes match the UTF-8 name.
  EXPECT_EQ(ReadDos("ReadMe.Txt"), "data of ReadMe.Txt");
  EXPECT_EQ(ReadDos("upper.doc"), "data of UPPER.DOC");
  EXPECT_EQ(ReadDos("CAF\xC9.TXT"), "data of caf\xC3\xA9.txt");
  EXPECT_EQ(ReadDos("long file name.txt"), "data of Long File Name.txt");
  EXPECT_EQ(ReadDos("\xE9t\xE9.txt"), "data of \xE9t\xE9.txt");
}

TEST_F(HostDosFsTest, ChangeDirAndCurrentDirText) {
  MakeHostDir("games");
  MakeHostDir("games/saves");
  MakeHostDir("Program Files");
  Write(D("file.txt"), "f");
  std::string d_dir = base_ + "/d";
  ASSERT_EQ(mkdir(d_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d_dir + "/sub").c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('d', d_dir, &error)) << error;
  EXPECT_FALSE(fs_.AddDrive('D', d_dir, &error));
  EXPECT_FALSE(fs_.AddDrive('1', d_dir, &error));
  EXPECT_FALSE(fs_.AddDrive('E', base_ + "/missing", &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  EXPECT_EQ(fs_.CurrentDisk(), 2);

  // Each step runs from where the previous one left off.
  struct Case {
    const char* path;
    bool ok;
    const char* text_after;  // of the current drive, which ChangeDir never changes
  } cases[] = {
      {"GAMES", true, "C:\\GAMES"},
      {"saves", true, "C:\\GAMES\\SAVES"},
      {"..", true, "C:\\GAMES"},
      {".", true, "C:\\GAMES"},
      {"\\", true, "C:\\"},
      {"games/saves/../saves", true, "C:\\GAMES\\SAVES"},
      {"C:\\", true, "C:\\"},
      {"c:games", true, "C:\\GAMES"},
      {"C:SAVES", true, "C:\\GAMES\\SAVES"},
      {"\\PROGRA~1", true, "C:\\PROGRA~1"},
      {"\\program files", true, "C:\\PROGRA~1"},
      {"..\\..", false, "C:\\PROGRA~1"},
      {"C:\\..", false, "C:\\PROGRA~1"},
      {"\\FILE.TXT", false, "C:\\PROGRA~1"},
      {"\\NOPE", false, "C:\\PROGRA~1"},
      {"", false, "C:\\PROGRA~1"},
      {"X:\\", false, "C:\\PROGRA~1"},
      {"D:\\SUB", true, "C:\\PROGRA~1"},
      {"\\GAMES\\*", false, "C:\\PROGRA~1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs_.ChangeDir(c.path), c.ok) << c.path;
    EXPECT_EQ(CurrentDir(), c.text_after) << c.path;
  }
  fs_.SelectDisk(3);
  EXPECT_EQ(fs_.CurrentDisk(), 3);
  EXPECT_EQ(CurrentDir(), "D:\\SUB");
  fs_.SelectDisk(4);  // E: is not mapped
  fs_.SelectDisk(-1);
  fs_.SelectDisk(26);
  EXPECT_EQ(fs_.CurrentDisk(), 3);
  EXPECT_TRUE(fs_.ChangeDir(".."));
  EXPECT_EQ(CurrentDir(), "D:\\");

  char small[3];
  EXPECT_FALSE(fs_.CurrentDirText(small, sizeof(small)));
  char exact[4];
  EXPECT_TRUE(fs_.CurrentDirText(exact, sizeof(exact)));
  EXPECT_STREQ(exact, "D:\\");
}

TEST_F(HostDosFsTest, SaveAndRestoreLocationCoverEveryDrive) {
  MakeHostDir("a");
  MakeHostDir("a/b");
  std::string d_dir = base_ + "/d";
  ASSERT_EQ(mkdir(d_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d_dir + "/x").c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('D', d_dir, &error));
  ASSERT_TRUE(fs_.ChangeDir("A\\B"));
  ASSERT_TRUE(fs_.ChangeDir("D:X"));
  DosLocation saved = fs_.SaveLocation();
  fs_.SelectDisk(3);
  ASSERT_TRUE(fs_.ChangeDir("\\"));
  ASSERT_TRUE(fs_.ChangeDir("C:\\"));
  fs_.RestoreLocation(saved);
  EXPECT_EQ(fs_.CurrentDisk(), 2);
  EXPECT_EQ(CurrentDir(), "C:\\A\\B");
  fs_.SelectDisk(3);
  EXPECT_EQ(CurrentDir(), "D:\\X");
}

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

TEST_F(HostDosFsTest, OpenForReadTakesRegularFilesOnly) {
  MakeHostDir("dir");
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);
  Write(D("file.bin"), "contents");
  EXPECT_FALSE(fs_.OpenForRead("DIR"));
  EXPECT_FALSE(fs_.OpenForRead("FIFO"));  // and does not hang waiting for a writer
  EXPECT_FALSE(fs_.OpenForRead("MISSING"));
  EXPECT_FALSE(fs_.OpenForRead("FILE.BIN\\"));
  EXPECT_FALSE(fs_.OpenForRead("*.BIN"));
  std::unique_ptr<DosFile> file = fs_.OpenForRead("file.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Length(), 8);
  EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
  uint8_t buffer[16];
  EXPECT_EQ(file->Read(buffer, 5), 5u);
  EXPECT_EQ(file->Read(buffer, 16), 3u);  // short at the end
  EXPECT_EQ(file->Read(buffer, 16), 0u);
  EXPECT_TRUE(file->Commit());
}

TEST_F(HostDosFsTest, LengthsPastTwoGiBComeThroughWhole) {
  // Sparse files: a sender can refuse what its signed 32-bit count cannot
  // carry only when it sees the whole length.
  struct Case {
    const char* name;
    int64_t size;
  } cases[] = {
      {"EDGE.BIN", 2147483647LL},
      {"TWO.BIN", 2147483648LL},
      {"FOUR.BIN", 4294967296LL + 5},  // would look like 5 bytes in 32 bits
      {"HUGE.BIN", (1LL << 33) + 1},
  };
  for (const Case& c : cases) {
    int fd = open(D(c.name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0) << c.name;
    close(fd);
    DosFindRecord record;
    ASSERT_TRUE(Find(c.name, &record));
    EXPECT_EQ(record.size, static_cast<uint64_t>(c.size)) << c.name;
    std::unique_ptr<DosFile> file = fs_.OpenForRead(c.name);
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->Length(), c.size) << c.name;
  }
  // A length that cannot be had is -1, never some small number.
  std::unique_ptr<DosFile> file = fs_.OpenForRead("FOUR.BIN");
  ASSERT_TRUE(file);
  ops_.FailCall(HostCall::kFstat, EIO);
  EXPECT_EQ(file->Length(), -1);
  ops_.ClearFaults();
}

TEST_F(HostDosFsTest, StreamsUseTheWholeBuffer) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  int writes = ops_.Calls(HostCall::kWrite);
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("BIG.DAT");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetBuffer(32000));
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      ASSERT_EQ(file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n), n);
    }
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(ops_.Calls(HostCall::kWrite) - writes, 4);  // 3 x 32000 + the rest
  EXPECT_EQ(Read(D("BIG.DAT")), data);

  int reads = ops_.Calls(HostCall::kRead);
  std::unique_ptr<DosFile> file = fs_.OpenForRead("BIG.DAT");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->SetBuffer(32000));
  EXPECT_EQ(file->Length(), 100000);
  std::string back;
  uint8_t block[255];
  for (size_t n; (n = file->Read(block, sizeof(block))) > 0;) {
    back.append(reinterpret_cast<char*>(block), n);
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(ops_.Calls(HostCall::kRead) - reads, 5);  // 4 fills and the end
}

TEST_F(HostDosFsTest, ShortTransfersAreCarriedOn) {
  // The disk moves at most 1000 bytes a call: a stream still writes every
  // byte, and a reader is never handed fewer bytes than asked before the end
  // (a sender takes a short read for a failure).
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  ops_.LimitTransfers(1000);
  for (size_t buffer : {size_t{32000}, size_t{0}}) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("SLOW.DAT");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->SetBuffer(buffer));
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      ASSERT_EQ(file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n), n);
    }
    ASSERT_TRUE(file->Commit()) << buffer;
    EXPECT_EQ(Read(D("SLOW.DAT")), data) << buffer;
  }
  for (size_t buffer : {size_t{32000}, size_t{0}}) {
    for (size_t chunk : {size_t{255}, size_t{40000}}) {
      std::unique_ptr<DosFile> file = fs_.OpenForRead("SLOW.DAT");
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->SetBuffer(buffer));
      std::string back;
      std::vector<uint8_t> block(chunk);
      for (size_t n; (n = file->Read(block.data(), chunk)) > 0;) {
        back.append(reinterpret_cast<char*>(block.data()), n);
        if (back.size() < data.size()) {
          ASSERT_EQ(n, chunk) << buffer << " " << chunk;
        }
      }
      EXPECT_EQ(back, data) << buffer << " " << chunk;
    }
  }
  // Part of a write taken, then the disk is full: the commit says so.
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("PART.DAT");
  ASSERT_TRUE(file);
  file->SetBuffer(32000);
  ops_.FailCall(HostCall::kWrite, ENOSPC, 2, 1);
  file->Write(reinterpret_cast<const uint8_t*>(data.data()), 5000);
  EXPECT_FALSE(file->Commit());
  ops_.ClearFaults();
  EXPECT_EQ(Read(D("PART.DAT")), data.substr(0, 1000));
}

TEST_F(HostDosFsTest, NewFilesAreCreatedAtOnceAndKeptWhenAbandoned) {
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("caf\xE9 long name.txt");
    ASSERT_TRUE(file);
    EXPECT_TRUE(Exists(D("caf\xC3\xA9 long name.txt")));
    file->SetBuffer(32000);
    EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("partial"), 7), 7u);
  }  // a transfer cut short
  EXPECT_EQ(Read(D("caf\xC3\xA9 long name.txt")), "partial");
  struct stat st {};
  ASSERT_EQ(stat(D("caf\xC3\xA9 long name.txt").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  for (const char* bad : {"", ".", "..", "\\", "NEW\\", "NOPE\\FILE", "X:FILE",
                          ".glimbrel-tmp-1"}) {
    EXPECT_FALSE(fs_.CreateForWrite(bad)) << bad;
  }
}

TEST_F(HostDosFsTest, ReplacingIsAtomicAndKeepsTheHostName) {
  Write(D("notes.txt"), "old contents");
  chmod(D("notes.txt").c_str(), 0640);
  Write(D("Long Name.txt"), "old long");
  MakeHostDir("dir");
  Write(D("locked.txt"), "locked");
  chmod(D("locked.txt").c_str(), 0444);
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0644), 0);

  // Abandoned: the old file stays, no temporary file is left.
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("NOTES.TXT");
    ASSERT_TRUE(file);
    file->SetBuffer(32000);
    std::string big(70000, 'n');
    file->Write(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    EXPECT_EQ(Read(D("notes.txt")), "old contents");
    EXPECT_EQ(Names("*.*").size(), 5u);  // the temporary file never shows
  }
  EXPECT_EQ(Read(D("notes.txt")), "old contents");
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"Long Name.txt", "dir", "fifo",
                                                         "locked.txt", "notes.txt"}));

  // Committed: matched ignoring case or by short name, the entry keeps its
  // own host name and mode.
  ASSERT_TRUE(WriteDos("NOTES.TXT", "new contents"));
  ASSERT_TRUE(WriteDos("LONGNA~1.TXT", "new long"));
  EXPECT_EQ(Read(D("notes.txt")), "new contents");
  EXPECT_EQ(Read(D("Long Name.txt")), "new long");
  struct stat st {};
  ASSERT_EQ(stat(D("notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"Long Name.txt", "dir", "fifo",
                                                         "locked.txt", "notes.txt"}));

  for (const char* refused : {"DIR", "LOCKED.TXT", "FIFO"}) {
    EXPECT_FALSE(fs_.CreateForWrite(refused)) << refused;
  }
  EXPECT_EQ(Read(D("locked.txt")), "locked");
}

TEST_F(HostDosFsTest, TemporaryFilesNeverShowNorGetInTheWay) {
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  Write(D("notes.txt"), "old");
  Write(D("caf\xC3\xA9.txt"), "old caf\xC3\xA9");
  Write(D(prefix + "1-1"), "left by a run that was cut off");
  ASSERT_EQ(mkdir(D(prefix + "dir").c_str(), 0755), 0);
  const std::vector<std::string> shown = {"CAF~1.TXT", "NOTES.TXT"};
  EXPECT_EQ(Names("*.*"), shown);
  for (const std::string& name : {prefix + "1-1", prefix + "dir"}) {
    DosFindRecord record;
    EXPECT_FALSE(Find(name.c_str(), &record)) << name;
    EXPECT_FALSE(fs_.OpenForRead(name.c_str())) << name;
    EXPECT_FALSE(fs_.CreateForWrite(name.c_str())) << name;
    EXPECT_FALSE(fs_.DeleteFile(name.c_str())) << name;
    EXPECT_FALSE(fs_.MakeDir(name.c_str())) << name;
    EXPECT_FALSE(fs_.RemoveDir(name.c_str())) << name;
    EXPECT_FALSE(fs_.ChangeDir(name.c_str())) << name;
  }

  // While a replacement is being written its temporary file sits beside the
  // old one, unseen; the commit leaves no trace of it.
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("notes.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(HostNames(drive_).size(), 5u);
    EXPECT_EQ(Names("*.*"), shown);
    file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(Read(D("notes.txt")), "new");

  // Taken temporary names are skipped; a temporary file that cannot be made
  // refuses the replacement and leaves the old file.
  ops_.FailCall(HostCall::kOpenAt, EEXIST, 1, 3, prefix);
  ASSERT_TRUE(WriteDos("NOTES.TXT", "newer"));
  EXPECT_EQ(Read(D("notes.txt")), "newer");
  ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, prefix);
  EXPECT_FALSE(fs_.CreateForWrite("NOTES.TXT"));
  ops_.ClearFaults();
  EXPECT_EQ(Read(D("notes.txt")), "newer");

  // The line's ISO-8859-1 name, in another case, replaces the UTF-8 file.
  ASSERT_TRUE(WriteDos("CAF\xC9.TXT", "new caf\xC3\xA9"));
  EXPECT_EQ(Read(D("caf\xC3\xA9.txt")), "new caf\xC3\xA9");
  EXPECT_EQ(HostNames(drive_),
            (std::vector<std::string>{prefix + "1-1", prefix + "dir", "caf\xC3\xA9.txt",
                                      "notes.txt"}));
  EXPECT_EQ(Read(D(prefix + "1-1")), "left by a run that was cut off");
}

TEST_F(HostDosFsTest, FailingCommitLeavesTheOldFileIntact) {
  struct Case {
    const char* what;
    HostCall call;
    int error;
    int nth;
  } cases[] = {
      {"second buffer write", HostCall::kWrite, ENOSPC, 2},
      {"last write", HostCall::kWrite, ENOSPC, 3},
      {"fsync", HostCall::kFsync, EIO, 1},
      {"close", HostCall::kClose, EIO, 1},
      {"rename", HostCall::kRenameAt, EXDEV, 1},
  };
  std::string data(70000, 'z');
  for (const Case& c : cases) {
    Write(D("old.txt"), "precious");
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("OLD.TXT");
    ASSERT_TRUE(file) << c.what;
    file->SetBuffer(32000);
    ops_.FailCall(c.call, c.error, c.nth, 1);
    size_t written = 0;
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      written += file->Write(reinterpret_cast<const uint8_t*>(data.data() + at), n);
    }
    bool committed = file->Commit();
    ops_.ClearFaults();
    EXPECT_FALSE(committed && written == data.size()) << c.what;
    EXPECT_FALSE(committed) << c.what;
    file.reset();
    EXPECT_EQ(Read(D("old.txt")), "precious") << c.what;
    EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"old.txt"})) << c.what;
  }
  // A new file: the commit reports a full disk or a failing close, and the
  // file stays with what reached the disk.
  struct NewCase {
    const char* what;
    HostCall call;
    int error;
    const char* kept;
  } new_cases[] = {
      {"full disk", HostCall::kWrite, ENOSPC, ""},
      {"too large", HostCall::kWrite, EFBIG, ""},
      {"close", HostCall::kClose, EIO, "abc"},
  };
  for (const NewCase& c : new_cases) {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("FRESH.TXT");
    ASSERT_TRUE(file) << c.what;
    file->SetBuffer(32000);
    EXPECT_EQ(file->Write(reinterpret_cast<const uint8_t*>("abc"), 3), 3u) << c.what;
    ops_.FailCall(c.call, c.error, 1, 1);
    EXPECT_FALSE(file->Commit()) << c.what;
    EXPECT_FALSE(file->Commit()) << c.what;  // and stays failed when asked again
    ops_.ClearFaults();
    file.reset();
    EXPECT_EQ(Read(D("FRESH.TXT")), c.kept) << c.what;
    ASSERT_EQ(unlink(D("FRESH.TXT").c_str()), 0) << c.what;
  }
  EXPECT_GT(ops_.faults_injected(), 0);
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
  const int before = CountOpenFds();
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
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_EQ(Read(D("old.txt")), "replaced");
}

// A replacement keeps what the user had: the owner, group and mode of the
// old file, and its other hard links, which see the new data.
TEST_F(HostDosFsTest, ReplacementKeepsOwnerGroupModeAndLinks) {
  struct Case {
    const char* what;
    bool second_link;
    bool foreign_owner;  // needs root
    bool chown_refused;
  } cases[] = {
      {"own file", false, false, false},
      {"file with a second link", true, false, false},
      {"file of another user", false, true, false},
      {"file of another user, chown refused", false, true, true},
      {"linked file of another user", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign_owner && geteuid() != 0) continue;  // only root can make one
    Write(D("a.txt"), "old contents");
    ASSERT_EQ(chmod(D("a.txt").c_str(), 0664), 0);
    if (c.second_link) {
      ASSERT_EQ(link(D("a.txt").c_str(), D("b.txt").c_str()), 0);
    }
    if (c.foreign_owner) {
      ASSERT_EQ(chown(D("a.txt").c_str(), 1234, 2345), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(D("a.txt").c_str(), &before), 0);
    if (c.chown_refused) ops_.FailCall(HostCall::kFchown, EPERM);
    EXPECT_TRUE(WriteDos("A.TXT", "new contents, longer than before"));
    ops_.ClearFaults();
    struct stat after {};
    ASSERT_EQ(stat(D("a.txt").c_str(), &after), 0);
    EXPECT_EQ(Read(D("a.txt")), "new contents, longer than before");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (c.second_link) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Read(D("b.txt")), "new contents, longer than before");
    }
    // The shorter data cut the old file to their own length.
    EXPECT_TRUE(WriteDos("A.TXT", "short"));
    EXPECT_EQ(Read(D("a.txt")), "short");
    EXPECT_EQ(HostNames(drive_).size(), c.second_link ? 2u : 1u);
    unlink(D("a.txt").c_str());
    unlink(D("b.txt").c_str());
  }
  if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
}

// A file with other links takes the new data in place, at the very end:
// every failure up to then leaves it, and its links, as they were.
TEST_F(HostDosFsTest, FailingCommitLeavesALinkedFileIntact) {
  struct Case {
    const char* what;
    HostCall call;
    int error;
    int nth;
  } cases[] = {
      {"second buffer write", HostCall::kWrite, ENOSPC, 2},
      {"fsync", HostCall::kFsync, EIO, 1},
      {"close", HostCall::kClose, EIO, 1},
      {"cut to length", HostCall::kFtruncate, EIO, 1},
  };
  std::string data(70000, 'z');
  Write(D("old.txt"), "precious");
  ASSERT_EQ(link(D("old.txt").c_str(), D("other.txt").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("OLD.TXT");
    ASSERT_TRUE(file);
    file->SetBuffer(32000);
    ops_.FailCall(c.call, c.error, c.nth, 1);
    file->Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EXPECT_FALSE(file->Commit());
    EXPECT_FALSE(file->Refused());
    ops_.ClearFaults();
    file.reset();
    EXPECT_EQ(Read(D("old.txt")), "precious");
    EXPECT_EQ(Read(D("other.txt")), "precious");
    EXPECT_EQ(HostNames(drive_), (std::vector<std::string>{"old.txt", "other.txt"}));
  }
}

// A file made read-only while its replacement is written stays as it is.
TEST_F(HostDosFsTest, FileMadeReadOnlyMeanwhileIsNotReplaced) {
  Write(D("a.txt"), "old contents");
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("A.TXT");
  ASSERT_TRUE(file);
  file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
  ASSERT_EQ(chmod(D("a.txt").c_str(), 0444), 0);
  EXPECT_FALSE(file->Commit());
  EXPECT_TRUE(file->Refused());
  file.reset();
  EXPECT_EQ(Read(D("a.txt")), "old contents");
  struct stat st {};
  ASSERT_EQ(stat(D("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(HostNames(drive_), std::vector<std::string>{"a.txt"});
}

// A break ends the run without the stream's destructor: the temporary file
// of the replacement in progress goes at once, the old file stays.
TEST_F(HostDosFsTest, AbandonedReplacementsLeaveNoTemporaryFile) {
  Write(D("a.txt"), "old contents");
  std::unique_ptr<DosFile> file = fs_.CreateForWrite("A.TXT");
  ASSERT_TRUE(file);
  file->Write(reinterpret_cast<const uint8_t*>("new"), 3);
  EXPECT_EQ(HostNames(drive_).size(), 2u);
  fs_.AbandonReplacements();
  EXPECT_EQ(HostNames(drive_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read(D("a.txt")), "old contents");
}

// Temporary files of a Glimbrel that ended without cleaning up never keep a
// directory that lists as empty from being removed; those of a live process
// (another Glimbrel serving the same tree) and of another host stay.
TEST_F(HostDosFsTest, StaleTemporaryFilesGiveWayWhenTheirDirectoryIsRemoved) {
  MakeHostDir("sub");
  Write(D("sub/f.txt"), "f");
  std::string own_temp;
  {
    std::unique_ptr<DosFile> file = fs_.CreateForWrite("SUB\\F.TXT");
    ASSERT_TRUE(file);
    for (const std::string& name : HostNames(D("sub")))
      if (name != "f.txt") own_temp = name;
  }
  ASSERT_EQ(unlink(D("sub/f.txt").c_str()), 0);
  const std::string own_pid = "-" + std::to_string(getpid()) + "-";
  const size_t at = own_temp.rfind(own_pid);
  ASSERT_NE(at, std::string::npos) << own_temp;
  auto with_pid = [&](pid_t pid) {
    return own_temp.substr(0, at) + "-" + std::to_string(pid) + "-" +
           own_temp.substr(at + own_pid.size());
  };
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = with_pid(child);
  const std::string prefix = HostDosFileSystem::kTempPrefix;
  const std::string other_host = prefix + "elsewhere.example-" + std::to_string(child) + "-1";

  struct Case {
    std::string name;
    bool removable;
  } cases[] = {
      {dead, true},
      {own_temp, true},  // this process's, held by no replacement
      {with_pid(1), false},
      {other_host, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(D("sub/" + c.name), "partial data");
    EXPECT_EQ(Names("SUB\\*.*"), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(fs_.RemoveDir("SUB"), c.removable);
    EXPECT_EQ(Exists(D("sub")), !c.removable);
    if (!c.removable) {
      EXPECT_EQ(Read(D("sub/" + c.name)), "partial data");
      ASSERT_EQ(unlink(D("sub/" + c.name).c_str()), 0);
    } else {
      MakeHostDir("sub");
    }
  }
}

// Drives may overlap: no drive removes another drive's directory.
TEST_F(HostDosFsTest, ADriveDirectoryCannotBeRemovedThroughAnotherDrive) {
  MakeHostDir("sub");
  std::string error;
  ASSERT_TRUE(fs_.AddDrive('D', D("sub"), &error)) << error;
  ASSERT_TRUE(fs_.AddDrive('E', drive_, &error)) << error;
  EXPECT_FALSE(fs_.RemoveDir("C:\\SUB"));
  EXPECT_FALSE(fs_.RemoveDir("E:\\SUB"));
  EXPECT_TRUE(Exists(D("sub")));
  EXPECT_TRUE(WriteDos("D:\\F.TXT", "stored on D:"));
  EXPECT_EQ(Read(D("sub/F.TXT")), "stored on D:");
  MakeHostDir("other");
  EXPECT_TRUE(fs_.RemoveDir("E:\\OTHER"));  // any other directory goes as before
}

// A drive whose directory the PC's user removed and made again is served
// again; while it is missing, the drive fails and says why.
TEST_F(HostDosFsTest, ADriveDirectoryMadeAgainIsServedAgain) {
  Write(D("old.txt"), "o");
  std::string command = "rm -rf '" + drive_ + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Names("*.*"), std::vector<std::string>{});
  EXPECT_FALSE(WriteDos("NEW.TXT", "n"));
  EXPECT_NE(fs_.LastError().find("No such file or directory"), std::string::npos)
      << fs_.LastError();
  ASSERT_EQ(mkdir(drive_.c_str(), 0755), 0);
  Write(D("back.txt"), "b");
  EXPECT_EQ(Names("*.*"), std::vector<std::string>{"BACK.TXT"});
  EXPECT_TRUE(WriteDos("NEW.TXT", "n"));
  EXPECT_EQ(Read(D("NEW.TXT")), "n");
  EXPECT_TRUE(fs_.MakeDir("SUB"));
  EXPECT_TRUE(fs_.ChangeDir("SUB"));
  EXPECT_EQ(CurrentDir(), "C:\\SUB");
}

}  // namespace
