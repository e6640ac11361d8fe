#include "drives/dos_fs_test_fixture.h"

namespace {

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

}  // namespace
