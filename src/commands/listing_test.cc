#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/commands.h"
#include "wire/protocol.h"
#include "drives/short_names.h"
#include "serial/status.h"

namespace {

DosDirEntry Entry(const char* name, uint8_t attribute, uint64_t size, uint16_t time,
                  uint16_t date) {
  DosDirEntry entry;
  std::snprintf(entry.name, sizeof entry.name, "%s", name);
  entry.attribute = attribute;
  entry.size = size;
  entry.time = time;
  entry.date = date;
  return entry;
}

// The workstation's half of a listing that it knows in advance.
void ExpectListing(ScriptedPeer& ws, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    ws.Expect({static_cast<uint8_t>(line.size())}, "length of " + line).Send({ReadyByte});
    ws.ExpectBlock(BytesOf(line), "line " + line).Send({ReadyByte});
  }
  ws.Expect({0}, "end mark").Send({ReadyByte});
  ws.Expect({DoneByte}, "done");
}

// Lists the current directory to a workstation that expects just |lines|.
void ListAndExpect(FakeSerialLine* line, const std::vector<std::string>& lines) {
  ScriptedPeer ws(line);
  ExpectListing(ws, lines);
  ws.Start();
  EXPECT_EQ(SendDirEntriesToAmiga(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
}

// A workstation that takes whatever listing comes, checking its framing,
// and keeps the lines.
class ListingReader {
 public:
  explicit ListingReader(FakeSerialLine* line) : line_(line) {
    line_->responder = [this](const uint8_t* data, size_t n) {
      for (size_t i = 0; i < n; ++i) Take(data[i]);
    };
  }
  ~ListingReader() { line_->responder = nullptr; }

  std::vector<std::string> lines;
  std::string error;
  bool done = false;

  // The short names of the lines (columns 11 to 22, moved right by a size
  // wider than eight digits; trailing spaces cut).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const std::string& line : lines) {
      std::string name = line.substr(line.size() - 40, 12);
      name.erase(name.find_last_not_of(' ') + 1);
      names.push_back(name);
    }
    return names;
  }
  // The line whose name is |name|; empty if none.
  std::string LineOf(const std::string& name) const {
    const std::vector<std::string> names = Names();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return lines[i];
    return "";
  }

 private:
  enum class State { kLength, kFrame, kEcho, kDone, kAfter };

  void Take(uint8_t byte) {
    switch (state_) {
      case State::kLength:
        if (byte == 0) {
          state_ = State::kDone;
        } else {
          length_ = byte;
          frame_.clear();
          state_ = State::kFrame;
        }
        line_->ArriveByte(ReadyByte);
        break;
      case State::kFrame:
        frame_.push_back(byte);
        if (frame_.size() == length_ + 2) {
          const Bytes payload(frame_.begin(), frame_.end() - 2);
          if (Framed(payload) != frame_) error = "bad trailer";
          line_->ArriveByte(AckByte);
          state_ = State::kEcho;
        }
        break;
      case State::kEcho:
        if (byte != AckByte) error = "no echo";
        lines.push_back(std::string(frame_.begin(), frame_.end() - 2));
        line_->ArriveByte(ReadyByte);
        state_ = State::kLength;
        break;
      case State::kDone:
        if (byte != DoneByte) error = "no DoneByte after the end mark";
        done = true;
        state_ = State::kAfter;
        break;
      case State::kAfter:
        error = "a byte after the DoneByte";
        break;
    }
  }

  FakeSerialLine* line_;
  State state_ = State::kLength;
  size_t length_ = 0;
  Bytes frame_;
};

const char kReadmeLine[] = "     1234 README.TXT   --RA  17/05/1993  14:32:08 ";
const char kSubdirLine[] = "D         SUBDIR             03/11/1992  09:05:00 ";

class ListingFormatTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    Platform.files = &search_;
  }
  RecordingFileSystem search_;
};

TEST_F(ListingFormatTest, EachEntryBecomesItsFiftyCharacterLine) {
  struct Case {
    const char* what;
    DosDirEntry entry;
    std::string line;
  };
  const Case cases[] = {
      {"file, read-only and archive", Entry("README.TXT", 0x21, 1234, 0x7404, 0x1AB1),
       kReadmeLine},
      {"directory", Entry("SUBDIR", 0x10, 0, 0x48A0, 0x1963), kSubdirLine},
      {"all four letters", Entry("ALL", 0x27, 7, 0x7404, 0x1AB1),
       "        7 ALL          HSRA  17/05/1993  14:32:08 "},
      {"no letters", Entry("NONE", 0x00, 0, 0x7404, 0x1AB1),
       "        0 NONE         ----  17/05/1993  14:32:08 "},
      {"twelve-character name fills its columns", Entry("ABCDEFGH.XYZ", 0x20, 5, 0x7404, 0x1AB1),
       "        5 ABCDEFGH.XYZ ---A  17/05/1993  14:32:08 "},
      {"zero date and time", Entry("Z", 0x20, 1, 0, 0),
       "        1 Z            ---A  00/00/1980  00:00:00 "},
      {"seconds field 31 prints 62", Entry("S", 0x20, 1, 0x001F, 0x1AB1),
       "        1 S            ---A  17/05/1993  00:00:62 "},
      {"a directory shows no size and no letters", Entry("D~1", 0x17, 99, 0x48A0, 0x1963),
       "D         D~1                03/11/1992  09:05:00 "},
      {"a ninth digit widens the line", Entry("BIG", 0x20, 123456789, 0x7404, 0x1AB1),
       " 123456789 BIG          ---A  17/05/1993  14:32:08 "},
      {"a 64-bit size", Entry("HUGE", 0x20, 5000000000ULL, 0x7404, 0x1AB1),
       " 5000000000 HUGE         ---A  17/05/1993  14:32:08 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    search_.entries = {c.entry};
    ListAndExpect(&line_, {c.line});
  }
  EXPECT_EQ(std::string(kReadmeLine).size(), 50u);
  EXPECT_EQ(std::string(kSubdirLine).size(), 50u);
  EXPECT_EQ(std::string(cases[8].line).size(), 51u);
  // The search is "*.*" with every attribute but the volume label.
  EXPECT_EQ(search_.calls.front(), "FindFirst *.* 0x37");
}

TEST_F(ListingFormatTest, OnlyDotDirectoriesAreLeftOutAndTheOrderIsTheSearchs) {
  search_.entries = {Entry(".", 0x10, 0, 0, 0), Entry("ZED", 0x20, 1, 0, 0),
                     Entry("..", 0x10, 0, 0, 0), Entry("A", 0x20, 2, 0, 0),
                     Entry("..", 0x20, 3, 0, 0)};
  ListAndExpect(&line_, {"        1 ZED          ---A  00/00/1980  00:00:00 ",
                         "        2 A            ---A  00/00/1980  00:00:00 ",
                         "        3 ..           ---A  00/00/1980  00:00:00 "});
}

TEST_F(ListingFormatTest, NothingFoundIsTheEndExchangeAlone) {
  for (bool only_dots : {false, true}) {
    SCOPED_TRACE(only_dots ? "only . and .." : "no entry");
    search_.entries.clear();
    if (only_dots) search_.entries = {Entry(".", 0x10, 0, 0, 0), Entry("..", 0x10, 0, 0, 0)};
    line_.written.clear();
    ListAndExpect(&line_, {});
    EXPECT_EQ(line_.written, (Bytes{0, DoneByte}));
  }
}

TEST_F(ListingFormatTest, AWorkstationThatStopsAnsweringEndsTheListingAtOnce) {
  search_.entries = {Entry("ONE", 0x20, 1, 0, 0), Entry("TWO", 0x20, 2, 0, 0)};
  const std::string one = "        1 ONE          ---A  00/00/1980  00:00:00 ";
  const std::string two = "        2 TWO          ---A  00/00/1980  00:00:00 ";
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    StatusCode status;
  };
  const Case cases[] = {
      {"silence after a length byte",
       [&](ScriptedPeer& ws) { ws.Expect({50}); }, kStatusTimeout},
      {"another byte after a line",
       [&](ScriptedPeer& ws) {
         ws.Expect({50}).Send({ReadyByte}).ExpectBlock(BytesOf(one)).Send({'L'});
       },
       kStatusNotReady},
      {"the line is never acknowledged",
       [&](ScriptedPeer& ws) {
         ws.Expect({50}).Send({ReadyByte}).Expect(Framed(BytesOf(one)));
       },
       kStatusTimeout},
      {"silence after the end mark",
       [&](ScriptedPeer& ws) {
         for (const std::string* line : {&one, &two})
           ws.Expect({50}).Send({ReadyByte}).ExpectBlock(BytesOf(*line)).Send({ReadyByte});
         ws.Expect({0});
       },
       kStatusTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    console_.output.clear();
    ScriptedPeer ws(&line_);
    c.script(ws);
    ws.Start();
    EXPECT_EQ(SendDirEntriesToAmiga(), c.status);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "nothing more is sent";
    EXPECT_TRUE(Logged("SendDirEntriesToAmiga(): Workstation Is Not Responding\n"));
  }
}

// The listing of real host directories.
class HostListingTest : public CommandTest {
 protected:
  ListingReader ListCurrentDir() {
    ListingReader reader(&line_);
    EXPECT_EQ(SendDirEntriesToAmiga(), kStatusOk);
    EXPECT_TRUE(reader.done);
    EXPECT_EQ(reader.error, "");
    return reader;
  }
};

TEST_F(HostListingTest, TheWorkedLinesComeFromHostFiles) {
  WriteHostFile("readme.txt", Pattern(1234));
  std::filesystem::permissions(HostPath("readme.txt"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read);
  SetHostTime(HostPath("readme.txt"), 1993, 5, 17, 14, 32, 8);
  MakeHostDir("SubDir");
  SetHostTime(HostPath("SubDir"), 1992, 11, 3, 9, 5, 0);

  ListAndExpect(&line_, {kReadmeLine, kSubdirLine});

  // Below the root, "." and ".." are found and left out: an empty
  // subdirectory lists as an empty root does.
  ASSERT_TRUE(files_.ChangeDir("SUBDIR"));
  line_.written.clear();
  ListAndExpect(&line_, {});
  EXPECT_EQ(line_.written, (Bytes{0, DoneByte}));
}

TEST_F(HostListingTest, ListsTheCurrentDirectoryOfTheCurrentDrive) {
  WriteHostFile("ON_C.TXT", BytesOf("c"));
  std::filesystem::create_directories(root_ / "d" / "GAMES");
  std::ofstream(root_ / "d" / "GAMES" / "on_d.txt") << "d";
  ASSERT_TRUE(files_.ChangeDir("D:\\GAMES"));
  EXPECT_EQ(ListCurrentDir().Names(), std::vector<std::string>{"ON_C.TXT"});
  files_.SelectDisk(3);
  EXPECT_EQ(ListCurrentDir().Names(), std::vector<std::string>{"ON_D.TXT"});
}

TEST_F(HostListingTest, ADirectoryThatCannotBeReadListsAsEmpty) {
  WriteHostFile("FILE.TXT", BytesOf("x"));
  ops_.FailCall(HostCall::kListDir, EACCES);
  ListAndExpect(&line_, {});
  EXPECT_EQ(line_.written, (Bytes{0, DoneByte}));
}

TEST_F(HostListingTest, AttributesAndSizesOfHostEntries) {
  WriteHostFile("plain.txt", Pattern(10));
  WriteHostFile(".profile", Pattern(3));
  ASSERT_EQ(mkfifo(HostPath("pipe").c_str(), 0644), 0);
  {
    // A sparse file: nine digits of size, almost no disk.
    const int fd = open(HostPath("sparse.dat").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 123456789), 0);
    close(fd);
  }
  for (const char* name : {"plain.txt", ".profile", "pipe", "sparse.dat"})
    SetHostTime(HostPath(name), 2024, 2, 29, 23, 59, 59);

  ListingReader listing = ListCurrentDir();
  ASSERT_EQ(listing.lines.size(), 4u);
  const std::string stamp = "  29/02/2024  23:59:58 ";
  EXPECT_EQ(listing.LineOf("PLAIN.TXT"), "       10 PLAIN.TXT    ---A" + stamp);
  EXPECT_EQ(listing.LineOf("PIPE"), "        0 PIPE         -S--" + stamp);
  EXPECT_EQ(listing.LineOf("SPARSE.DAT"), " 123456789 SPARSE.DAT   ---A" + stamp);
  EXPECT_EQ(listing.LineOf("SPARSE.DAT").size(), 51u);
  // A dot name is no 8.3 name: it shows mangled, and hidden.
  const std::vector<std::string> names = listing.Names();
  auto hidden = std::find_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.find('~') != std::string::npos; });
  ASSERT_NE(hidden, names.end());
  EXPECT_EQ(listing.LineOf(*hidden).substr(23, 4), "H--A") << *hidden;
}

TEST_F(HostListingTest, EveryListedShortNameFindsItsFile) {
  const std::vector<std::string> host_names = {
      "readme.txt", "Makefile",  "long file name.text", "a.b.c",     "\xC3\x84pfel.txt",
      "twin.txt",   "TWIN.TXT",  ".hidden",             "x y",       "ABCDEFGHI",
      "name.html",  "plus+.txt", "UPPER.TXT",           "ok_1.c"};
  for (const std::string& name : host_names) WriteHostFile(name, BytesOf(name));

  ListingReader listing = ListCurrentDir();
  const std::vector<std::string> names = listing.Names();
  ASSERT_EQ(names.size(), host_names.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
      << "short names are unique";
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* kept : {"README.TXT", "MAKEFILE", "UPPER.TXT", "OK_1.C"})
    EXPECT_NE(listing.LineOf(kept), "") << kept;

  std::set<std::string> found;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 12u);
    EXPECT_EQ(name, ToUpperAscii(name));
    std::unique_ptr<DosFile> file = files_.OpenForRead(name.c_str());
    ASSERT_NE(file, nullptr);
    uint8_t content[64] = {};
    const size_t n = file->Read(content, sizeof content);
    found.insert(std::string(content, content + n));
  }
  EXPECT_EQ(found, std::set<std::string>(host_names.begin(), host_names.end()))
      << "each listed name opens a different file";
}

TEST_F(HostListingTest, LinksLeadingOutOfTheDriveDoNotShow) {
  std::filesystem::create_directories(OutsidePath("etc"));
  std::ofstream(OutsidePath("secret.txt")) << "secret";
  WriteHostFile("inside.txt", BytesOf("inside"));
  std::filesystem::create_directory_symlink(OutsidePath("etc"), HostPath("etc"));
  std::filesystem::create_symlink(OutsidePath("secret.txt"), HostPath("secret.txt"));
  std::filesystem::create_symlink("/etc", HostPath("sysetc"));
  std::filesystem::create_symlink(HostPath("inside.txt"), HostPath("alias.txt"));
  std::filesystem::create_symlink("..", HostPath("up"));

  ListingReader listing = ListCurrentDir();
  EXPECT_EQ(listing.Names(), (std::vector<std::string>{"ALIAS.TXT", "INSIDE.TXT"}));
  EXPECT_EQ(listing.LineOf("ALIAS.TXT").substr(0, 27), "        6 ALIAS.TXT    ---A");
}

}  // namespace
