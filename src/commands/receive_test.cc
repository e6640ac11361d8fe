#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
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

Bytes LengthLsbFirst(uint32_t n) {
  const LengthBytes bytes = EncodeLengthFromWorkstation(n);
  return Bytes(bytes.begin(), bytes.end());
}

// A name: its length and its characters, each asked for by DoneByte.
void StoreName(ScriptedPeer& ws, const std::string& name) {
  ws.Expect({DoneByte}, name + " asks for the name length")
      .Send({static_cast<uint8_t>(name.size())});
  ws.Expect({DoneByte}, name + " asks for the name").SendBlock(BytesOf(name), name + " name");
}

// A file's header, each part asked for by DoneByte: kind, protection, name;
// this side's answer to the name comes next.
void StoreHeader(ScriptedPeer& ws, const std::string& name, uint8_t kind = FileByte,
                 uint8_t protection = 0) {
  ws.Expect({DoneByte}, name + " asks for the kind").Send({kind});
  ws.Expect({DoneByte}, name + " asks for the protection").Send({protection});
  StoreName(ws, name);
}

// The length, then the blocks this side asks for, 255 at a time.
void StoreData(ScriptedPeer& ws, const Bytes& content, size_t blocks = SIZE_MAX) {
  ws.SendBlock(LengthLsbFirst(static_cast<uint32_t>(content.size())), "length");
  for (size_t at = 0; at < content.size() && blocks > 0; --blocks) {
    const size_t k = std::min<size_t>(255, content.size() - at);
    ws.Expect({static_cast<uint8_t>(k)}, "block size");
    ws.SendBlock(Bytes(content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + k)),
                 "data");
    at += k;
  }
}

void StoreFile(ScriptedPeer& ws, const std::string& name, const Bytes& content,
               uint8_t kind = FileByte, uint8_t protection = 0) {
  StoreHeader(ws, name, kind, protection);
  ws.Expect({DoneByte}, name + " name accepted");
  StoreData(ws, content);
  ws.Expect({DoneByte}, name + " stored");
}

// A directory's header; this side's answer to the name comes next.
void StoreDirHeader(ScriptedPeer& ws, const std::string& name) {
  ws.Expect({DoneByte}, name + " asks for the kind").Send({DirByte});
  StoreName(ws, name);
}
void StoreDirOpen(ScriptedPeer& ws, const std::string& name) {
  StoreDirHeader(ws, name);
  ws.Expect({DoneByte}, name + " made and entered");
}
void StoreEntry(ScriptedPeer& ws) { ws.Send({ReadyByte}, "next entry"); }
void StoreDirClose(ScriptedPeer& ws, const std::string& name) {
  ws.Send({EndByte}, name + " end").Expect({DoneByte}, name + " directory done");
}

Bytes Repeat(const std::string& piece, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

class ReceiveTest : public TransferTest {
 protected:
  StatusCode RunReceive(ScriptedPeer& ws) {
    ws.Start();
    return ReceiveFileFromAmiga();
  }
};

TEST_F(ReceiveTest, BlockSizesFollowTheLength) {
  struct Case {
    uint32_t length;
    std::vector<uint8_t> sizes;
  };
  const Case cases[] = {{0, {}},          {1, {1}},         {255, {255}},
                        {300, {255, 45}}, {511, {255, 255, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes content = Pattern(c.length, c.length);
    ScriptedPeer ws(&line_);
    StoreHeader(ws, "DATA.BIN");
    ws.Expect({DoneByte}, "name accepted");
    ws.SendBlock(LengthLsbFirst(c.length), "length");
    size_t at = 0;
    for (uint8_t k : c.sizes) {
      ws.Expect({k}, "block size");
      ws.SendBlock(Bytes(content.begin() + static_cast<long>(at),
                         content.begin() + static_cast<long>(at + k)));
      at += k;
    }
    ws.Expect({DoneByte}, "stored");
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(ReadHostFile("DATA.BIN"), content);
  }
  EXPECT_EQ(LengthLsbFirst(300), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Receiving File 'DATA.BIN'\n"));
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): File Length = 300\n"));
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Received File Successfully\n"));
}

TEST_F(ReceiveTest, TextKindConvertsLineEndsAndOthersStoreUnchanged) {
  struct Case {
    const char* what;
    uint8_t kind;
    Bytes sent;
    Bytes stored;
  };
  const Case cases[] = {
      {"LF", TextByte, BytesOf("A\nB"), BytesOf("A\r\nB")},
      {"CR LF", TextByte, BytesOf("\r\n"), BytesOf("\r\r\n")},
      {"a block of line feeds only", TextByte, Repeat("\n", 255), Repeat("\r\n", 255)},
      {"line feeds over two blocks", TextByte, Repeat("x\n", 150), Repeat("x\r\n", 150)},
      {"kind F", FileByte, BytesOf("A\nB\r\n"), BytesOf("A\nB\r\n")},
      {"kind 0", 0, BytesOf("\n\n"), BytesOf("\n\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer ws(&line_);
    StoreFile(ws, "TEXT.TXT", c.sent, c.kind);
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(ReadHostFile("TEXT.TXT"), c.stored);
  }
}

TEST_F(ReceiveTest, ProtectionAndReplacement) {
  const Bytes old_content = BytesOf("old contents");
  const Bytes new_content = Pattern(400);
  enum Existing { kNothing, kFile, kDirectory };
  struct Case {
    const char* what;
    Existing existing;
    const char* name;  // as the workstation sends it
    uint8_t protection;
    uint8_t answer;    // this side's answer to the name
  };
  const Case cases[] = {
      {"protect over a file", kFile, "OLD.TXT", ProtectByte, kRefuseFileProtected},
      {"protect over a file by another case", kFile, "old.txt", ProtectByte,
       kRefuseFileProtected},
      {"protect over a directory", kDirectory, "OLD.TXT", ProtectByte, kRefuseCannotCreate},
      {"no protection over a directory", kDirectory, "OLD.TXT", 'x', kRefuseCannotCreate},
      {"protect, nothing there", kNothing, "OLD.TXT", ProtectByte, DoneByte},
      {"no protection over a file", kFile, "OLD.TXT", 0, DoneByte},
      {"no protection over a file by another case", kFile, "Old.Txt", 'p', DoneByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(HostPath("OLD.TXT"));
    if (c.existing == kFile) WriteHostFile("OLD.TXT", old_content);
    if (c.existing == kDirectory) MakeHostDir("OLD.TXT");
    ScriptedPeer ws(&line_);
    StoreHeader(ws, c.name, FileByte, c.protection);
    ws.Expect({c.answer}, "answer to the name");
    if (c.answer == DoneByte) {
      StoreData(ws, new_content);
      ws.Expect({DoneByte}, "stored");
    }
    EXPECT_EQ(RunReceive(ws), c.answer == DoneByte ? kStatusOk : kStatusFileError);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    // A matching entry is that entry: no second file appears beside it.
    EXPECT_EQ(HostEntries(""), std::vector<std::string>{"OLD.TXT"});
    if (c.existing == kFile || c.answer == DoneByte) {
      EXPECT_EQ(ReadHostFile("OLD.TXT"), c.answer == DoneByte ? new_content : old_content);
    }
  }
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Receiving File Already Exits\n"));
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Can Not Create Receiving File\n"));
}

TEST_F(ReceiveTest, ReadOnlyFileIsNotReplaced) {
  WriteHostFile("RO.TXT", BytesOf("keep"));
  std::filesystem::permissions(HostPath("RO.TXT"), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
  ScriptedPeer ws(&line_);
  StoreHeader(ws, "RO.TXT");
  ws.Expect({kRefuseCannotCreate});
  EXPECT_EQ(RunReceive(ws), kStatusFileError);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_EQ(ReadHostFile("RO.TXT"), BytesOf("keep"));
  EXPECT_EQ(HostEntries(""), std::vector<std::string>{"RO.TXT"});
}

// Made read-only while the new data come: the file stays as it was, and
// the refusal comes in place of the closing DoneByte.
TEST_F(ReceiveTest, FileMadeReadOnlyDuringTheTransferIsNotReplaced) {
  WriteHostFile("RO.TXT", BytesOf("keep"));
  ScriptedPeer ws(&line_);
  StoreHeader(ws, "RO.TXT");
  ws.Expect({DoneByte}, "name accepted");
  StoreData(ws, Pattern(600));
  ws.Do([&] {
    std::filesystem::permissions(HostPath("RO.TXT"), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
  });
  ws.Expect({kRefuseCannotCreate}, "refused at the end");
  EXPECT_EQ(RunReceive(ws), kStatusFileError);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Can Not Create Receiving File\n"));
  EXPECT_FALSE(Logged("Received File Successfully"));
  EXPECT_EQ(ReadHostFile("RO.TXT"), BytesOf("keep"));
  EXPECT_EQ(std::filesystem::status(HostPath("RO.TXT")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                std::filesystem::perms::others_read);
  EXPECT_EQ(HostEntries(""), std::vector<std::string>{"RO.TXT"});
}

TEST_F(ReceiveTest, NameOfFullLengthKeepsItsTerminatorInsideTheBuffer) {
  const std::string name(255, 'N');
  TransferBuffer[kTransferBufferSize - 1] = 0xCC;
  ScriptedPeer ws(&line_);
  StoreFile(ws, name, BytesOf("x"));
  EXPECT_EQ(RunReceive(ws), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_EQ(TransferBuffer[kNameArea + 255], 0);
  EXPECT_EQ(HostEntries(""), std::vector<std::string>{name});
}

TEST_F(ReceiveTest, TreeIsMadeAndEnteredAndLeft) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  const Bytes a = Pattern(600, 1), b = BytesOf("one\ntwo\n");
  ScriptedPeer ws(&line_);
  StoreDirOpen(ws, "TOP");
  StoreEntry(ws);
  StoreFile(ws, "A.BIN", a);
  StoreEntry(ws);
  StoreDirOpen(ws, "SUB");
  StoreEntry(ws);
  StoreFile(ws, "B.TXT", b, TextByte);
  StoreEntry(ws);
  StoreDirOpen(ws, "EMPTY");
  StoreDirClose(ws, "EMPTY");
  StoreDirClose(ws, "SUB");
  StoreEntry(ws);
  StoreFile(ws, "Z.BIN", Bytes{});
  StoreDirClose(ws, "TOP");
  EXPECT_EQ(RunReceive(ws), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_EQ(CurrentDir(), "C:\\WORK");
  EXPECT_EQ(HostEntries("WORK/TOP"), (std::vector<std::string>{"A.BIN", "SUB", "Z.BIN"}));
  EXPECT_EQ(ReadHostFile("WORK/TOP/A.BIN"), a);
  EXPECT_EQ(ReadHostFile("WORK/TOP/SUB/B.TXT"), BytesOf("one\r\ntwo\r\n"));
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("WORK/TOP/SUB/EMPTY")));
  EXPECT_TRUE(ReadHostFile("WORK/TOP/Z.BIN").empty());
  EXPECT_TRUE(Logged("ReceiveDirFromAmiga(): Receiving Dir: 'TOP'\n"));
  EXPECT_TRUE(Logged("ReceiveDirFromAmiga(): Mkdir And Chdir Successful\n"));
  EXPECT_TRUE(Logged("ReceiveDirFromAmiga(): Directory Received Successfully\n"));
}

// Names with several components or a drive are taken as paths from where
// the item begins; the item ends where it began.
TEST_F(ReceiveTest, NamesWithPathOrDriveLandThereAndRestoreTheLocation) {
  MakeHostDir("WORK/A");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  const Bytes content = Pattern(300, 5);
  struct Case {
    const char* name;
    bool tree;              // a directory holding F.BIN
    const char* host_file;  // where the data land, below the temporary root
  };
  const Case cases[] = {
      {"A\\NEW", true, "c/WORK/A/NEW/F.BIN"},
      {"D:NEW", true, "d/NEW/F.BIN"},
      {"d:\\TOP", true, "d/TOP/F.BIN"},
      {"A/G.BIN", false, "c/WORK/A/G.BIN"},
      {"D:G.BIN", false, "d/G.BIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DosLocation start = files_.SaveLocation();
    ScriptedPeer ws(&line_);
    if (c.tree) {
      StoreDirOpen(ws, c.name);
      StoreEntry(ws);
      StoreFile(ws, "F.BIN", content);
      StoreDirClose(ws, c.name);
    } else {
      StoreFile(ws, c.name, content);
    }
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    const DosLocation end = files_.SaveLocation();
    EXPECT_EQ(end.drive, start.drive);
    EXPECT_EQ(end.directories, start.directories);
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
    EXPECT_EQ(ReadFileAt(root_ / c.host_file), content);
  }
}

TEST_F(ReceiveTest, DirectoryNameThatExistsIsRefusedAndNothingChanges) {
  MakeHostDir("THERE");
  WriteHostFile("THERE/KEEP.TXT", BytesOf("k"));
  WriteHostFile("AFILE", BytesOf("f"));
  for (const char* name : {"THERE", "there", "AFILE"}) {
    SCOPED_TRACE(name);
    ScriptedPeer ws(&line_);
    StoreDirHeader(ws, name);
    ws.Expect({kRefuseCannotMakeDir});
    EXPECT_EQ(RunReceive(ws), kStatusMkdirFailed);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(HostEntries(""), (std::vector<std::string>{"AFILE", "THERE"}));
    EXPECT_EQ(HostEntries("THERE"), std::vector<std::string>{"KEEP.TXT"});
    EXPECT_EQ(CurrentDir(), "C:\\");
  }
}

TEST_F(ReceiveTest, EntryByteNeitherReadyNorEndIsSilentFailureInTheParent) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  ScriptedPeer ws(&line_);
  StoreDirOpen(ws, "NEW");
  ws.Send({'X'});
  EXPECT_EQ(RunReceive(ws), kStatusBadDirectory);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_TRUE(ws.extra().empty());
  EXPECT_EQ(CurrentDir(), "C:\\WORK");
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("WORK/NEW")));
}

// A failure deep in a tree comes back unchanged, each level leaves its
// directory, and no more than the one file being written is ever open.
TEST_F(ReceiveTest, FailureThreeLevelsDownComesBackAndLeavesNothingOpen) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  const int before = OpenDescriptorCount();
  struct Case {
    const char* what;
    StatusCode status;
  };
  const Case cases[] = {{"time-out in a file", kStatusTimeout},
                        {"bad entry byte", kStatusBadDirectory},
                        {"data block never sums right", kStatusChecksum},
                        {"protected file", kStatusFileError}};
  int tree = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = "T" + std::to_string(tree++);
    int during = -1;
    ScriptedPeer ws(&line_);
    StoreDirOpen(ws, top);
    StoreEntry(ws);
    StoreFile(ws, "A.BIN", Pattern(10));
    StoreEntry(ws);
    StoreDirOpen(ws, "L2");
    StoreEntry(ws);
    StoreDirOpen(ws, "L3");
    StoreEntry(ws);
    if (c.status == kStatusBadDirectory) {
      StoreFile(ws, "B.BIN", Pattern(10));
      ws.Do([&] { during = OpenDescriptorCount(); }).Send({'Z'});
    } else if (c.status == kStatusFileError) {
      StoreFile(ws, "OLD.BIN", Pattern(10));
      StoreEntry(ws);
      StoreHeader(ws, "OLD.BIN", FileByte, ProtectByte);
      ws.Do([&] { during = OpenDescriptorCount(); }).Expect({kRefuseFileProtected});
    } else {
      StoreHeader(ws, "DEEP.BIN");
      ws.Expect({DoneByte});
      StoreData(ws, Pattern(1000), 1);
      ws.Expect({255}).Do([&] { during = OpenDescriptorCount(); });
      if (c.status == kStatusChecksum) {
        Bytes bad = Framed(Pattern(255));
        bad.back() ^= 1;
        ws.Send(bad).Expect({NakByte});
      }
    }
    EXPECT_EQ(RunReceive(ws), c.status);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "a failure sends nothing more";
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
    EXPECT_LE(during, before + 1);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST_F(ReceiveTest, TimeOutInTheMiddleOfAFile) {
  const Bytes old_content = BytesOf("the old file");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an old file" : "new file");
    std::filesystem::remove_all(HostPath("CUT.BIN"));
    if (existing) WriteHostFile("CUT.BIN", old_content);
    const Bytes content = Pattern(1000);
    ScriptedPeer ws(&line_);
    StoreHeader(ws, "CUT.BIN");
    ws.Expect({DoneByte});
    StoreData(ws, content, 2);
    ws.Expect({255});
    EXPECT_EQ(RunReceive(ws), kStatusTimeout);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "no refusal once data flow";
    // The next command is served whole, under another name.
    ScriptedPeer next(&line_);
    StoreFile(next, "NEXT.BIN", content);
    EXPECT_EQ(RunReceive(next), kStatusOk);
    EXPECT_TRUE(next.finished()) << next.Where();
    EXPECT_EQ(ReadHostFile("NEXT.BIN"), content);
    std::filesystem::remove(HostPath("NEXT.BIN"));
    EXPECT_EQ(HostEntries(""), std::vector<std::string>{"CUT.BIN"});
    if (existing) {
      EXPECT_EQ(ReadHostFile("CUT.BIN"), old_content);
    } else {
      // A new file cut short stays with what was written.
      EXPECT_EQ(ReadHostFile("CUT.BIN"), Bytes(content.begin(), content.begin() + 510));
    }
  }
}

// A full disk: every write from now on fails, and with it the close. A small
// file shows it only when closed (its data sit in the stream buffer), a large
// one already in the middle of the transfer; a failed rename is a failed
// close too.
TEST_F(ReceiveTest, FullDiskIsAFailureAndKeepsTheOldFile) {
  const Bytes old_content = BytesOf("precious");
  struct Case {
    const char* what;
    size_t size;
    HostCall call;
    int error;
  };
  const Case cases[] = {
      {"full while receiving", 200000, HostCall::kWrite, ENOSPC},
      {"full when closing", 1000, HostCall::kWrite, ENOSPC},
      {"too large for the file system", 100000, HostCall::kWrite, EFBIG},
      {"cannot put in place", 1000, HostCall::kRenameAt, EIO},
  };
  for (const Case& c : cases) {
    for (bool existing : {true, false}) {
      if (c.call == HostCall::kRenameAt && !existing) continue;
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over an old file" : ", new file"));
      std::filesystem::remove_all(HostPath("FULL.BIN"));
      if (existing) WriteHostFile("FULL.BIN", old_content);
      console_.output.clear();
      const Bytes content = Pattern(c.size);
      ScriptedPeer ws(&line_);
      StoreHeader(ws, "FULL.BIN");
      ws.Expect({DoneByte});
      StoreData(ws, content);
      ops_.FailCall(c.call, c.error);
      const StatusCode status = RunReceive(ws);
      ops_.ClearFaults();
      EXPECT_EQ(status, kStatusFileError);
      EXPECT_TRUE(ws.extra().empty()) << "no closing DoneByte";
      if (c.size > LinkSettings.fileBufferSize) {
        EXPECT_FALSE(ws.finished()) << "a failed write ends the transfer at once";
      }
      EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Write Failed!\n"));
      EXPECT_FALSE(Logged("Received File Successfully"));
      // No temporary file is left beside it.
      EXPECT_EQ(HostEntries(""), std::vector<std::string>{"FULL.BIN"});
      if (existing) {
        EXPECT_EQ(ReadHostFile("FULL.BIN"), old_content);
      }
    }
  }
}


// The disk refusing a receive: each fault ends in the refusal byte or the
// silence of the step it meets, never in success; an old file being
// replaced stays as it was, and no temporary file is left.
TEST_F(ReceiveTest, DiskFaultsEndInTheirRefusalOrSilence) {
  const Bytes old_content = BytesOf("the old contents");
  const Bytes content = Pattern(700, 3);
  const std::string temp = HostDosFileSystem::kTempPrefix;
  struct Case {
    const char* what;
    std::function<void()> fault;  // set before the command begins
    std::function<void(ScriptedPeer&)> script;
    StatusCode status;
    std::vector<std::string> entries;  // in C:\WORK afterwards
  };
  const Case cases[] = {
      {"read-only directory, new file",
       [&] { ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, "NEW.BIN"); },
       [&](ScriptedPeer& ws) {
         StoreHeader(ws, "NEW.BIN");
         ws.Expect({kRefuseCannotCreate}, "0xA5 for the name");
       },
       kStatusFileError, {"OLD.BIN"}},
      {"read-only directory, replacing a file",
       [&] { ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, temp); },
       [&](ScriptedPeer& ws) {
         StoreHeader(ws, "OLD.BIN");
         ws.Expect({kRefuseCannotCreate}, "0xA5 for the name");
       },
       kStatusFileError, {"OLD.BIN"}},
      {"permission denied writing the old file",
       [&] { ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, "OLD.BIN"); },
       [&](ScriptedPeer& ws) {
         StoreHeader(ws, "old.bin");
         ws.Expect({kRefuseCannotCreate}, "0xA5 for the name");
       },
       kStatusFileError, {"OLD.BIN"}},
      {"protected file that will not open for reading",
       [&] { ops_.FailCall(HostCall::kOpenAt, EACCES, 1, -1, "OLD.BIN"); },
       [&](ScriptedPeer& ws) {
         StoreHeader(ws, "OLD.BIN", FileByte, ProtectByte);
         ws.Expect({kRefuseFileProtected}, "0xA0 for the name");
       },
       kStatusFileError, {"OLD.BIN"}},
      {"read-only directory, a tree",
       [&] { ops_.FailCall(HostCall::kMkdirAt, EACCES); },
       [&](ScriptedPeer& ws) {
         StoreDirHeader(ws, "TOP");
         ws.Expect({kRefuseCannotMakeDir}, "0xAF for the name");
       },
       kStatusMkdirFailed, {"OLD.BIN"}},
      {"full disk over an old file",
       [&] { ops_.FailCall(HostCall::kWrite, ENOSPC); },
       [&](ScriptedPeer& ws) {
         StoreHeader(ws, "OLD.BIN");
         ws.Expect({DoneByte});
         StoreData(ws, content);
       },
       kStatusFileError, {"OLD.BIN"}},
      {"directory removed during the walk",
       [] {},
       [&](ScriptedPeer& ws) {
         StoreDirOpen(ws, "TOP");
         StoreEntry(ws);
         StoreFile(ws, "A.BIN", content);
         ws.Do([&] { std::filesystem::remove_all(HostPath("WORK/TOP")); });
         StoreEntry(ws);
         StoreHeader(ws, "B.BIN");
         ws.Expect({kRefuseCannotCreate}, "0xA5 for the name");
       },
       kStatusFileError, {"OLD.BIN"}},
      {"subdirectory cannot be made in the walk",
       [&] { ops_.FailCall(HostCall::kMkdirAt, EACCES, 2); },
       [&](ScriptedPeer& ws) {
         StoreDirOpen(ws, "TOP");
         StoreEntry(ws);
         StoreDirHeader(ws, "SUB");
         ws.Expect({kRefuseCannotMakeDir}, "0xAF for the name");
       },
       kStatusMkdirFailed, {"OLD.BIN", "TOP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(HostPath("WORK"));
    WriteHostFile("WORK/OLD.BIN", old_content);
    ASSERT_TRUE(files_.ChangeDir("\\WORK"));
    console_.output.clear();
    const int fds = OpenDescriptorCount();
    ScriptedPeer ws(&line_);
    c.script(ws);
    c.fault();
    const StatusCode status = RunReceive(ws);
    ops_.ClearFaults();
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(ws.extra().empty())
        << "nothing after the refusal or the failure; " << ws.Where();
    EXPECT_FALSE(Logged("Directory Received Successfully"));
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
    EXPECT_EQ(HostEntries("WORK"), c.entries);
    EXPECT_EQ(ReadHostFile("WORK/OLD.BIN"), old_content);
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
}

// A CR LF split by a block boundary, and blocks made only of line feeds:
// the conversion looks at each byte alone, so nothing depends on where a
// block ends.
TEST_F(ReceiveTest, TextConversionAtBlockBoundaries) {
  Bytes split = Repeat("a", 254);  // CR ends the first block, LF opens the next
  split.push_back('\r');
  split.push_back('\n');
  split.push_back('b');
  Bytes split_stored = Repeat("a", 254);
  for (uint8_t b : BytesOf("\r\r\nb")) split_stored.push_back(b);
  Bytes lf_last = Repeat("c", 254);  // LF the last byte of a block
  lf_last.push_back('\n');
  lf_last.push_back('d');
  Bytes lf_last_stored = Repeat("c", 254);
  for (uint8_t b : BytesOf("\r\nd")) lf_last_stored.push_back(b);
  struct Case {
    const char* what;
    Bytes sent;
    Bytes stored;
  };
  const Case cases[] = {
      {"CR LF split over two blocks", split, split_stored},
      {"LF as the last byte of a block", lf_last, lf_last_stored},
      {"two blocks of line feeds only", Repeat("\n", 510), Repeat("\r\n", 510)},
      {"line feeds only, a short last block", Repeat("\n", 300), Repeat("\r\n", 300)},
      {"carriage returns only", Repeat("\r", 256), Repeat("\r", 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer ws(&line_);
    StoreFile(ws, "LINES.TXT", c.sent, TextByte);
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(ReadHostFile("LINES.TXT"), c.stored);
  }
}

// Names travel as ISO-8859-1 and live on the host as UTF-8; a name that
// matches an entry by its short name or ignoring case is that entry.
TEST_F(ReceiveTest, NamesMatchExistingEntriesAndKeepTheirHostForm) {
  WriteHostFile("Quarterly Report.text", BytesOf("old"));
  DosFindRecord found;
  ASSERT_TRUE(files_.FindFirst("Quarterly Report.text", kSearchAllMask, &found));
  const std::string short_name = found.name;
  const Bytes content = Pattern(40, 2);

  {
    SCOPED_TRACE("protected by its short name");
    ScriptedPeer ws(&line_);
    StoreHeader(ws, short_name, FileByte, ProtectByte);
    ws.Expect({kRefuseFileProtected});
    EXPECT_EQ(RunReceive(ws), kStatusFileError);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(ReadHostFile("Quarterly Report.text"), BytesOf("old"));
  }
  for (const std::string& name : {short_name, std::string("QUARTERLY REPORT.TEXT")}) {
    SCOPED_TRACE("replaced as " + name);
    ScriptedPeer ws(&line_);
    StoreFile(ws, name, content);
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(HostEntries(""), std::vector<std::string>{"Quarterly Report.text"});
    EXPECT_EQ(ReadHostFile("Quarterly Report.text"), content);
  }
  {
    SCOPED_TRACE("a Latin-1 name becomes UTF-8");
    ScriptedPeer ws(&line_);
    StoreFile(ws, "caf\xE9.txt", content);
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(HostEntries(""),
              (std::vector<std::string>{"Quarterly Report.text", "caf\xC3\xA9.txt"}));
    EXPECT_EQ(ReadHostFile("caf\xC3\xA9.txt"), content);
  }
}


// Whatever path the workstation sends, nothing lands outside the drives.
TEST_F(ReceiveTest, NamesThatLeaveTheDriveAreRefused) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  struct Case {
    const char* name;
    bool tree;
  };
  const Case cases[] = {{"..\\..\\OUT.BIN", false}, {"\\..\\OUT.BIN", false},
                        {"../../OUT", true},         {"D:..\\OUT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer ws(&line_);
    if (c.tree) {
      StoreDirHeader(ws, c.name);
      ws.Expect({kRefuseCannotMakeDir});
    } else {
      StoreHeader(ws, c.name);
      ws.Expect({kRefuseCannotCreate});
    }
    EXPECT_EQ(RunReceive(ws), c.tree ? kStatusMkdirFailed : kStatusFileError);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
  }
  EXPECT_EQ(NamesIn(root_), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(HostEntries(""), std::vector<std::string>{"WORK"});
  EXPECT_TRUE(HostEntries("WORK").empty());
}


// The real write path against a real limit: the process may write files of
// at most 100000 bytes (writes beyond fail with EFBIG, the signal ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(ReceiveTest, FileSizeLimitOfTheHostIsAWriteFailure) {
  const Bytes old_content = BytesOf("older and smaller");
  const Bytes content = Pattern(150000, 4);
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "over an old file" : "new file");
    std::filesystem::remove_all(HostPath("LIMIT.BIN"));
    if (existing) WriteHostFile("LIMIT.BIN", old_content);
    ScriptedPeer ws(&line_);
    StoreHeader(ws, "LIMIT.BIN");
    ws.Expect({DoneByte});
    StoreData(ws, content);
    ws.Expect({DoneByte}, "stored");
    StatusCode status;
    {
      FileSizeLimit limit(100000);
      if (!limit.ok()) GTEST_SKIP() << "cannot set RLIMIT_FSIZE here";
      status = RunReceive(ws);
    }
    EXPECT_EQ(status, kStatusFileError);
    EXPECT_FALSE(ws.finished()) << "no closing DoneByte";
    EXPECT_TRUE(ws.extra().empty()) << ws.Where();
    EXPECT_EQ(HostEntries(""), std::vector<std::string>{"LIMIT.BIN"});
    if (existing) {
      EXPECT_EQ(ReadHostFile("LIMIT.BIN"), old_content);
    } else {
      // A new file cut short keeps what could be written.
      const Bytes kept = ReadHostFile("LIMIT.BIN");
      EXPECT_LE(kept.size(), 100000u);
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), content.begin()));
    }
  }
}


// The disk is written in pieces of the 32000-byte stream buffer while the
// line carries blocks of 255.
TEST_F(ReceiveTest, FileIsWrittenThroughTheStreamBuffer) {
  const Bytes content = Pattern(100000, 6);
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing" : "new");
    ScriptedPeer ws(&line_);
    StoreFile(ws, "BUF.BIN", content);
    const int writes_before = ops_.Calls(HostCall::kWrite);
    EXPECT_EQ(RunReceive(ws), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(ReadHostFile("BUF.BIN"), content);
    // Three full buffers and the rest at the close.
    EXPECT_EQ(ops_.Calls(HostCall::kWrite) - writes_before, 4);
  }
}


// A workstation nesting directories without end meets a refusal at the
// deepest level the walk allows; what came before stays, and the walk
// unwinds to where it began.
TEST_F(ReceiveTest, TreeDeeperThanTheWalkAllowsIsRefused) {
  MakeHostDir("WORK");
  ASSERT_TRUE(files_.ChangeDir("WORK"));
  for (int levels : {kMaxTreeLevels, kMaxTreeLevels + 1}) {
    SCOPED_TRACE(levels);
    std::filesystem::remove_all(HostPath("WORK/N"));
    const bool fits = levels <= kMaxTreeLevels;
    ScriptedPeer ws(&line_);
    for (int i = 1; i < levels; ++i) {
      StoreDirOpen(ws, "N");
      StoreEntry(ws);
    }
    if (fits) {
      StoreDirOpen(ws, "N");
      for (int i = 0; i < levels; ++i) StoreDirClose(ws, "N");
    } else {
      StoreDirHeader(ws, "N");
      ws.Expect({kRefuseCannotMakeDir});
    }
    EXPECT_EQ(RunReceive(ws), fits ? kStatusOk : kStatusMkdirFailed);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(CurrentDir(), "C:\\WORK");
    std::string deepest = "WORK";
    for (int i = 0; i < kMaxTreeLevels; ++i) deepest += "/N";
    EXPECT_TRUE(std::filesystem::is_directory(HostPath(deepest)));
    EXPECT_FALSE(std::filesystem::exists(HostPath(deepest + "/N")));
  }
  EXPECT_TRUE(Logged("ReceiveDirFromAmiga(): Too Many Levels\n"));
}

}  // namespace
