#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "commands/commands.h"
#include "commands/handler_support.h"
#include "commands/xfer_test_fixture.h"
#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "wire/wire_format.h"
#include "serial/status.h"

namespace {

Bytes LengthMsbFirst(uint32_t n) {
  const LengthBytes bytes = EncodeLengthToWorkstation(n);
  return Bytes(bytes.begin(), bytes.end());
}

// The counts a workstation sends when it fetches 255 bytes at a time.
std::vector<uint8_t> CountsOf255(size_t size) {
  std::vector<uint8_t> counts;
  for (size_t left = size; left > 0; left -= std::min<size_t>(left, 255))
    counts.push_back(static_cast<uint8_t>(std::min<size_t>(left, 255)));
  return counts;
}

// The workstation's half of one file's header, up to the DoneByte before
// the data.
void FetchHeader(ScriptedPeer& ws, const std::string& name, uint32_t length) {
  ws.Expect({DoneByte}, name + " found").Send({ReadyByte});
  ws.Expect({FileByte}, name + " FileByte").Send({ReadyByte});
  ws.ExpectBlock(LengthMsbFirst(length), name + " length").Send({ReadyByte});
  ws.Expect({static_cast<uint8_t>(name.size())}, name + " name length").Send({ReadyByte});
  ws.ExpectBlock(BytesOf(name), name + " name").Send({ReadyByte});
  ws.Expect({DoneByte}, name + " header done");
}

// The data of a file from byte |at| on, asked for by |counts| (255 at a time
// if empty).
void FetchData(ScriptedPeer& ws, const std::string& name, const Bytes& content, size_t at,
               std::vector<uint8_t> counts = {}) {
  if (counts.empty()) counts = CountsOf255(content.size() - at);
  for (uint8_t count : counts) {
    ws.Send({count}, name + " count");
    ws.ExpectBlock(Bytes(content.begin() + static_cast<long>(at),
                         content.begin() + static_cast<long>(at + count)),
                   name + " data");
    at += count;
  }
}

// One whole file, asking for the blocks by |counts| (255 at a time if empty).
void FetchFile(ScriptedPeer& ws, const std::string& name, const Bytes& content,
               std::vector<uint8_t> counts = {}) {
  FetchHeader(ws, name, static_cast<uint32_t>(content.size()));
  FetchData(ws, name, content, 0, std::move(counts));
}

void FetchDirOpen(ScriptedPeer& ws, const std::string& name) {
  ws.Expect({DoneByte}, name + " found").Send({ReadyByte});
  ws.Expect({DirByte}, name + " DirByte").Send({ReadyByte});
  ws.Expect({static_cast<uint8_t>(name.size())}, name + " name length").Send({ReadyByte});
  ws.ExpectBlock(BytesOf(name), name + " name").Send({ReadyByte});
}

void FetchDirClose(ScriptedPeer& ws, const std::string& name) {
  ws.Expect({EndByte}, name + " EndByte").Send({ReadyByte});
  ws.Expect({DoneByte}, name + " directory done");
}

bool SameLocation(const DosLocation& a, const DosLocation& b) {
  return a.drive == b.drive && a.directories == b.directories;
}

class SendTest : public TransferTest {
 protected:
  // The command text as ReceiveCommand leaves it: key '4' and the name.
  StatusCode RunSend(ScriptedPeer& ws, const std::string& name) {
    TransferBuffer[0] = static_cast<uint8_t>(name.size() + 1);
    TransferBuffer[kNameArea] = kKeySendToAmiga;
    std::memcpy(&TransferBuffer[kNameArea + 1], name.data(), name.size());
    ws.Start();
    return SendToAmiga();
  }
};

TEST_F(SendTest, NameNotFoundSendsTheSingleRefusalByte) {
  MakeHostDir("SUB");
  // The longest command text: its terminator takes the buffer's last byte.
  const std::string longest(254, 'L');
  for (const std::string& name :
       {std::string("NOFILE.TXT"), std::string(), std::string("SUB\\NOFILE"),
        std::string("D:NOFILE"), std::string("Q:X"), std::string("..\\..\\ETC"),
        longest}) {
    SCOPED_TRACE(name);
    line_.written.clear();
    ScriptedPeer ws(&line_);
    ws.Expect({kRefuseFileNotFound});
    EXPECT_EQ(RunSend(ws, name), kStatusFileError);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(line_.written, Bytes{kRefuseFileNotFound});
  }
}

TEST_F(SendTest, FileGoesAsTheWorkstationAsksForIt) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<uint8_t> counts;  // empty: 255 at a time
    Bytes length_block;
  };
  const Case cases[] = {
      {"empty file: header only, no count awaited", 0, {}, {0, 0, 0, 0}},
      {"1234 bytes by 255", 1234, {255, 255, 255, 255, 214}, {0x00, 0x00, 0x04, 0xD2}},
      {"a count of 0 sends nothing and keeps the rest", 300, {0, 255, 0, 45}, {0, 0, 1, 0x2C}},
      {"one-byte blocks go raw", 3, {1, 1, 1}, {0, 0, 0, 3}},
      {"a two-byte block carries a trailer", 2, {2}, {0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes content = Pattern(c.size, static_cast<unsigned>(c.size));
    WriteHostFile("DATA.BIN", content);
    ASSERT_EQ(LengthMsbFirst(static_cast<uint32_t>(c.size)), c.length_block);
    ScriptedPeer ws(&line_);
    FetchFile(ws, "DATA.BIN", content, c.counts);
    EXPECT_EQ(RunSend(ws, "DATA.BIN"), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "nothing follows the last block";
  }
  EXPECT_TRUE(Logged("SendToAmiga(): Name = 'DATA.BIN'\n"));
  EXPECT_TRUE(Logged("SendFileToAmiga(): Sendig File: 'DATA.BIN'\n"));
  EXPECT_TRUE(Logged("SendFileToAmiga(): File Length =  1234\n"));
  EXPECT_TRUE(Logged("SendFileToAmiga(): Sent File Successfully\n"));
}

TEST_F(SendTest, CountBeyondTheRestIsAShortReadAndSilence) {
  struct Case {
    size_t size;
    std::vector<uint8_t> counts;  // the last one asks too much
  };
  const Case cases[] = {{100, {255}}, {300, {255, 255}}, {1, {2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes content = Pattern(c.size);
    WriteHostFile("SHORT.BIN", content);
    ScriptedPeer ws(&line_);
    FetchHeader(ws, "SHORT.BIN", static_cast<uint32_t>(c.size));
    size_t at = 0;
    for (size_t i = 0; i + 1 < c.counts.size(); ++i) {
      ws.Send({c.counts[i]});
      ws.ExpectBlock(Bytes(content.begin() + static_cast<long>(at),
                           content.begin() + static_cast<long>(at + c.counts[i])));
      at += c.counts[i];
    }
    ws.Send({c.counts.back()});
    EXPECT_EQ(RunSend(ws, "SHORT.BIN"), kStatusShortRead);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
  }
  EXPECT_TRUE(Logged("SendFileToAmiga(): Read Failed!\n"));
}

TEST_F(SendTest, WildcardNameFindsTheFirstMatchButDoesNotOpen) {
  WriteHostFile("A.TXT", BytesOf("a"));
  WriteHostFile("B.TXT", BytesOf("b"));
  MakeHostDir("SUBDIR");
  struct Case {
    const char* pattern;
    Bytes after_ready;  // what follows DoneByte and the workstation's '?'
    StatusCode status;
  };
  const Case cases[] = {
      {"*.TXT", {FileByte}, kStatusFileError},
      {"SUB*", {kRefuseCannotEnterDir}, kStatusBadDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ScriptedPeer ws(&line_);
    ws.Expect({DoneByte}).Send({ReadyByte}).Expect(c.after_ready);
    if (c.after_ready[0] == FileByte) ws.Send({ReadyByte}).Expect({kRefuseFileNotFound});
    EXPECT_EQ(RunSend(ws, c.pattern), c.status);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(CurrentDir(), "C:\\");
  }
  EXPECT_TRUE(Logged("SendFileToAmiga(): Can Not Open File To Send: '*.TXT'\n"));
  EXPECT_TRUE(Logged("SendDirToAmiga(): Chdir Failed\n"));
}

TEST_F(SendTest, EmptyDirectoryIsNameThenEnd) {
  MakeHostDir("EMPTY");
  ScriptedPeer ws(&line_);
  FetchDirOpen(ws, "EMPTY");
  FetchDirClose(ws, "EMPTY");
  EXPECT_EQ(RunSend(ws, "EMPTY"), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_EQ(CurrentDir(), "C:\\");
  EXPECT_TRUE(Logged("SendDirToAmiga(): Dir Entry = '.'\n"));
  EXPECT_TRUE(Logged("SendDirToAmiga(): Dir Entry = '..'\n"));
  EXPECT_TRUE(Logged("SendDirToAmiga(): Sent Dir Successfully\n"));
}

TEST_F(SendTest, TreeGoesInSearchOrderWithSubdirectoriesInPlace) {
  const Bytes a = Pattern(10, 1), inner = Pattern(600, 2), z = Pattern(255, 3);
  WriteHostFile("TOP/A.TXT", a);
  WriteHostFile("TOP/M/INNER.BIN", inner);
  MakeHostDir("TOP/M/NONE");
  WriteHostFile("TOP/Z.TXT", z);
  ScriptedPeer ws(&line_);
  FetchDirOpen(ws, "TOP");
  FetchFile(ws, "A.TXT", a);
  FetchDirOpen(ws, "M");
  FetchFile(ws, "INNER.BIN", inner);
  FetchDirOpen(ws, "NONE");
  FetchDirClose(ws, "NONE");
  FetchDirClose(ws, "M");
  FetchFile(ws, "Z.TXT", z);
  FetchDirClose(ws, "TOP");
  EXPECT_EQ(RunSend(ws, "TOP"), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_EQ(CurrentDir(), "C:\\");
}

// Entries go by the short names that the search (and so the listing) shows.
TEST_F(SendTest, TreeEntriesGoByTheirShortNames) {
  const Bytes content = Pattern(70, 4);
  WriteHostFile("LONG/Quarterly Report.text", content);
  DosFindRecord entry;
  std::string short_name;
  for (bool more = files_.FindFirst("LONG\\*.*", kSearchAllMask, &entry); more;
       more = files_.FindNext(&entry)) {
    if (entry.name[0] != '.') short_name = entry.name;
  }
  ASSERT_FALSE(short_name.empty());
  ASSERT_LE(short_name.size(), 12u);
  ScriptedPeer ws(&line_);
  FetchDirOpen(ws, "LONG");
  FetchFile(ws, short_name, content);
  FetchDirClose(ws, "LONG");
  EXPECT_EQ(RunSend(ws, "LONG"), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
}

// A failure deep in a tree comes back unchanged, every level leaves its
// directory, and no more than the one file being sent is ever open.
TEST_F(SendTest, FailureThreeLevelsDownComesBackAndLeavesNothingOpen) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  const Bytes deep = Pattern(600);
  WriteHostFile("WORK/L1/A.TXT", Pattern(5));
  WriteHostFile("WORK/L1/L2/L3/DEEP.BIN", deep);
  WriteHostFile("WORK/L1/L2/L3/LATE.TXT", Pattern(5));
  WriteHostFile("WORK/L1/Z.TXT", Pattern(5));
  const int before = OpenDescriptorCount();
  int during = -1;
  struct Case {
    const char* what;
    StatusCode status;
  };
  for (const Case& c : {Case{"wrong byte for ReadyByte", kStatusNotReady},
                        Case{"count never comes", kStatusTimeout}}) {
    SCOPED_TRACE(c.what);
    ScriptedPeer ws(&line_);
    FetchDirOpen(ws, "L1");
    FetchFile(ws, "A.TXT", Pattern(5));
    FetchDirOpen(ws, "L2");
    FetchDirOpen(ws, "L3");
    ws.Expect({DoneByte}).Send({ReadyByte}).Expect({FileByte}).Send({ReadyByte});
    ws.ExpectBlock(LengthMsbFirst(600));
    if (c.status == kStatusNotReady) {
      ws.Do([&] { during = OpenDescriptorCount(); }).Send({'X'});
    } else {
      ws.Send({ReadyByte}).Expect({8}).Send({ReadyByte});
      ws.ExpectBlock(BytesOf("DEEP.BIN")).Send({ReadyByte}).Expect({DoneByte});
      ws.Send({255}).ExpectBlock(Bytes(deep.begin(), deep.begin() + 255));
      ws.Do([&] { during = OpenDescriptorCount(); });
    }
    EXPECT_EQ(RunSend(ws, "L1"), c.status);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "no refusal once the file is under way";
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
    EXPECT_LE(during, before + 1);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(SendTest, TimeOutInTheMiddleOfAFileSendsNoRefusal) {
  const Bytes content = Pattern(1000);
  WriteHostFile("BIG.BIN", content);
  ScriptedPeer ws(&line_);
  FetchFile(ws, "BIG.BIN", content, {255, 255});
  EXPECT_EQ(RunSend(ws, "BIG.BIN"), kStatusTimeout);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());

  // Nothing of the broken command lingers: the next one is served whole.
  ScriptedPeer next(&line_);
  FetchFile(next, "BIG.BIN", content);
  EXPECT_EQ(RunSend(next, "BIG.BIN"), kStatusOk);
  EXPECT_TRUE(next.finished()) << next.Where();
}

// Names with a drive or several components are looked up as given, go on the
// line as given, and the command ends where it began.
TEST_F(SendTest, NamesWithDriveOrPathWorkAndRestoreTheLocation) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  const Bytes content = Pattern(300, 9);
  WriteHostFile("WORK/SUB/F.BIN", content);
  WriteHostFile("WORK/SUB/INNER/X.TXT", content);
  WriteFileAt(root_ / "d" / "TREE" / "X.TXT", content);
  WriteFileAt(root_ / "d" / "F.BIN", content);
  struct Case {
    const char* name;
    bool tree;  // a directory holding X.TXT
  };
  const Case cases[] = {
      {"D:F.BIN", false},        {"D:TREE", true},
      {"d:\\TREE", true},        {"SUB\\F.BIN", false},
      {"SUB\\INNER", true},      {"C:\\WORK\\SUB\\INNER", true},
      {"SUB/F.BIN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DosLocation start = files_.SaveLocation();
    ScriptedPeer ws(&line_);
    if (c.tree) {
      FetchDirOpen(ws, c.name);
      FetchFile(ws, "X.TXT", content);
      FetchDirClose(ws, c.name);
    } else {
      FetchFile(ws, c.name, content);
    }
    EXPECT_EQ(RunSend(ws, c.name), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(SameLocation(files_.SaveLocation(), start));
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
  }
}

TEST_F(SendTest, LengthBeyondTheSignedCountIsRefused) {
  std::filesystem::path big = HostPath("HUGE.BIN");
  { std::ofstream touch(big); }
  std::error_code error;
  std::filesystem::resize_file(big, uint64_t{1} << 31, error);
  if (error) GTEST_SKIP() << "no sparse file of 2 GiB here: " << error.message();
  ScriptedPeer ws(&line_);
  ws.Expect({DoneByte}).Send({ReadyByte}).Expect({FileByte}).Send({ReadyByte});
  ws.Expect({kRefuseFileNotFound});
  EXPECT_EQ(RunSend(ws, "HUGE.BIN"), kStatusFileError);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_TRUE(Logged("SendFileToAmiga(): File Too Large To Send: 'HUGE.BIN'\n"));

  // One byte less still fits: its header is announced as it is.
  std::filesystem::resize_file(big, (uint64_t{1} << 31) - 1);
  ScriptedPeer fits(&line_);
  FetchHeader(fits, "HUGE.BIN", 0x7FFFFFFF);
  EXPECT_EQ(RunSend(fits, "HUGE.BIN"), kStatusTimeout);
  EXPECT_TRUE(fits.finished()) << fits.Where();
}


// The disk changing under a send: each fault ends in the refusal byte or the
// silence of the step it meets, never in success, and the command ends where
// it began. |script| plays the workstation up to where this side stops.
TEST_F(SendTest, DiskFaultsEndInTheirRefusalOrSilence) {
  const Bytes big = Pattern(100000, 6), small = Pattern(300, 7);
  struct Case {
    const char* what;
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    StatusCode status;
  };
  const Case cases[] = {
      {"permission denied on open", "SECRET.BIN",
       [&](ScriptedPeer& ws) {
         ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, "SECRET");
         ws.Expect({DoneByte}).Send({ReadyByte}).Expect({FileByte}).Send({ReadyByte});
         ws.Expect({kRefuseFileNotFound}, "0xA4 for the length");
       },
       kStatusFileError},
      {"file removed between lookup and open", "SECRET.BIN",
       [&](ScriptedPeer& ws) {
         ws.Expect({DoneByte}).Do([&] { std::filesystem::remove(HostPath("SECRET.BIN")); });
         ws.Send({ReadyByte}).Expect({FileByte}).Send({ReadyByte});
         ws.Expect({kRefuseFileNotFound}, "0xA4 for the length");
       },
       kStatusFileError},
      {"file truncated while being sent", "BIG.BIN",
       [&](ScriptedPeer& ws) {
         FetchHeader(ws, "BIG.BIN", static_cast<uint32_t>(big.size()));
         ws.Send({255}).ExpectBlock(Bytes(big.begin(), big.begin() + 255));
         ws.Do([&] { std::filesystem::resize_file(HostPath("BIG.BIN"), 0); });
         // What the stream buffer still holds goes out; then the read falls
         // short and this side says nothing more.
         FetchData(ws, "BIG.BIN", big, 255);
       },
       kStatusShortRead},
      {"a read error in the middle", "BIG.BIN",
       [&](ScriptedPeer& ws) {
         FetchHeader(ws, "BIG.BIN", static_cast<uint32_t>(big.size()));
         ws.Send({255}).ExpectBlock(Bytes(big.begin(), big.begin() + 255));
         ws.Do([&] { ops_.FailCall(HostCall::kRead, EIO); });
         FetchData(ws, "BIG.BIN", big, 255);
       },
       kStatusShortRead},
      {"directory removed before it is entered", "TREE",
       [&](ScriptedPeer& ws) {
         ws.Expect({DoneByte}).Do([&] { std::filesystem::remove_all(HostPath("TREE")); });
         ws.Send({ReadyByte}).Expect({kRefuseCannotEnterDir}, "0xAE for DirByte");
       },
       kStatusBadDirectory},
      {"directory that cannot be read", "TREE",
       [&](ScriptedPeer& ws) {
         // The lookup has read C:\ already, and its names are kept: the
         // next directory read is TREE's own.
         ws.Expect({DoneByte}).Do([&] { ops_.FailCall(HostCall::kListDir, EACCES); });
         ws.Send({ReadyByte}).Expect({kRefuseCannotEnterDir}, "0xAE for DirByte");
       },
       kStatusBadDirectory},
      {"directory removed during the walk", "TREE",
       [&](ScriptedPeer& ws) {
         FetchDirOpen(ws, "TREE");
         FetchFile(ws, "A.TXT", small);
         ws.Do([&] { std::filesystem::remove_all(HostPath("TREE")); });
         ws.Expect({kRefuseFileNotFound}, "0xA4 for the next entry");
       },
       kStatusFileError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(HostPath("TREE"));
    WriteHostFile("SECRET.BIN", small);
    WriteHostFile("BIG.BIN", big);
    WriteHostFile("TREE/A.TXT", small);
    WriteHostFile("TREE/SUB/B.TXT", small);
    WriteHostFile("TREE/Z.TXT", small);
    const int fds = OpenDescriptorCount();
    ScriptedPeer ws(&line_);
    c.script(ws);
    const StatusCode status = RunSend(ws, c.name);
    ops_.ClearFaults();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(ws.extra().empty())
        << "nothing after the refusal or the failure; " << ws.Where();
    EXPECT_EQ(CurrentDir(), "C:\\");
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
  EXPECT_TRUE(Logged("SendFileToAmiga(): Can Not Open File To Send: 'SECRET.BIN'\n"));
  EXPECT_TRUE(Logged("SendFileToAmiga(): Read Failed!\n"));
  EXPECT_TRUE(Logged("SendDirToAmiga(): Chdir Failed\n"));
  EXPECT_TRUE(Logged("SendDirToAmiga(): Can Not Read Dir: 'TREE'\n"));
}

// An open file keeps its data on Linux when its name is removed: the
// workstation gets every byte the file held when it was opened.
TEST_F(SendTest, FileRemovedWhileOpenStillGoesWhole) {
  const Bytes content = Pattern(70000, 8);
  WriteHostFile("GONE.BIN", content);
  ScriptedPeer ws(&line_);
  FetchHeader(ws, "GONE.BIN", static_cast<uint32_t>(content.size()));
  ws.Do([&] { std::filesystem::remove(HostPath("GONE.BIN")); });
  FetchData(ws, "GONE.BIN", content, 0);
  EXPECT_EQ(RunSend(ws, "GONE.BIN"), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
}


// The disk is read in pieces of the 32000-byte stream buffer while the line
// carries blocks of 255.
TEST_F(SendTest, FileIsReadThroughTheStreamBuffer) {
  const Bytes content = Pattern(100000, 5);
  WriteHostFile("BUF.BIN", content);
  ScriptedPeer ws(&line_);
  FetchFile(ws, "BUF.BIN", content);
  const int reads_before = ops_.Calls(HostCall::kRead);
  EXPECT_EQ(RunSend(ws, "BUF.BIN"), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  // 100000 bytes are four buffer loads (the last one short).
  EXPECT_EQ(ops_.Calls(HostCall::kRead) - reads_before, 4);
}


// A tree goes as deep as the walk allows; a directory below that is refused
// as one that cannot be entered, and the walk unwinds to where it began.
TEST_F(SendTest, TreeDeeperThanTheWalkAllowsIsRefused) {
  for (int levels : {kMaxTreeLevels, kMaxTreeLevels + 1}) {
    SCOPED_TRACE(levels);
    std::filesystem::remove_all(HostPath("N"));
    std::string path = "N";
    for (int i = 1; i < levels; ++i) path += "/N";
    WriteHostFile(path + "/LEAF.TXT", BytesOf("leaf"));
    ScriptedPeer ws(&line_);
    const bool fits = levels <= kMaxTreeLevels;
    const int opened = fits ? levels : kMaxTreeLevels;
    for (int i = 0; i < opened; ++i) FetchDirOpen(ws, "N");
    if (fits) {
      FetchFile(ws, "LEAF.TXT", BytesOf("leaf"));
      for (int i = 0; i < opened; ++i) FetchDirClose(ws, "N");
    } else {
      ws.Expect({DoneByte}).Send({ReadyByte}).Expect({kRefuseCannotEnterDir});
    }
    EXPECT_EQ(RunSend(ws, "N"), fits ? kStatusOk : kStatusBadDirectory);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(CurrentDir(), "C:\\");
  }
  EXPECT_TRUE(Logged("SendDirToAmiga(): Too Many Levels\n"));
}


// The line carries ISO-8859-1, the host keeps UTF-8: a name asked for in
// Latin-1 finds its file and goes back as it was asked for; inside a tree
// the entry goes by the short name the listing shows.
TEST_F(SendTest, Latin1NamesFindTheirUtf8Files) {
  const Bytes content = Pattern(20, 3);
  WriteHostFile("caf\xC3\xA9.txt", content);
  WriteHostFile("MENU/cr\xC3\xA8me.txt", content);
  {
    SCOPED_TRACE("top level");
    ScriptedPeer ws(&line_);
    FetchFile(ws, "caf\xE9.txt", content);
    EXPECT_EQ(RunSend(ws, "caf\xE9.txt"), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
  }
  {
    SCOPED_TRACE("in a tree");
    DosFindRecord entry;
    ASSERT_TRUE(files_.FindFirst("MENU\\cr\xE8me.txt", kSearchAllMask, &entry));
    const std::string short_name = entry.name;
    for (char c : short_name) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    ScriptedPeer ws(&line_);
    FetchDirOpen(ws, "MENU");
    FetchFile(ws, short_name, content);
    FetchDirClose(ws, "MENU");
    EXPECT_EQ(RunSend(ws, "MENU"), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
  }
}

}  // namespace
