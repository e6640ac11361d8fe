#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/command_test_support.h"
#include "commands/commands.h"
#include "wire/protocol.h"
#include "serial/status.h"

namespace {

namespace fs = std::filesystem;

// The workstation's half of the change-directory exchange after the packet.
void ExpectChangeDirReply(ScriptedPeer& ws, uint8_t reply, const std::string& text) {
  ws.Expect({reply}, "reply").Send({ReadyByte});
  ws.Expect({static_cast<uint8_t>(text.size())}, "text length").Send({ReadyByte});
  ws.ExpectBlock(BytesOf(text), "text " + text).Send({ReadyByte});
  ws.Expect({DoneByte}, "done");
}

// Every file and directory below |dir| with its contents, to see that
// nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string content = "<dir>";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    tree[fs::relative(entry.path(), dir).string()] = content;
  }
  return tree;
}

class ManagementTest : public CommandTest {
 protected:
  // Runs the handler of |key| on |argument| against the scripted |ws|.
  StatusCode Run(ScriptedPeer& ws, uint8_t key, const std::string& argument) {
    LoadCommandText(key, argument);
    ws.Start();
    switch (key) {
      case kKeyMakeDir: return MakeOrRemoveDir(key);
      case kKeyRemoveDir: return MakeOrRemoveDir(key);
      case kKeyDeleteFile: return DeleteFileCmd();
      case kKeyChangeDir: return ChangeDirCmd();
      default: return QuitCmd();
    }
  }

  // A one-byte answer: |reply| and nothing else.
  StatusCode RunSingleReply(uint8_t key, const std::string& argument, uint8_t reply) {
    line_.written.clear();
    ScriptedPeer ws(&line_);
    ws.Expect({reply});
    const StatusCode status = Run(ws, key, argument);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(line_.written, Bytes{reply});
    return status;
  }

  StatusCode RunChangeDir(const std::string& argument, uint8_t reply, const std::string& text) {
    ScriptedPeer ws(&line_);
    ExpectChangeDirReply(ws, reply, text);
    const StatusCode status = Run(ws, kKeyChangeDir, argument);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    return status;
  }

  void MakeReadOnly(const std::string& relative) {
    fs::permissions(HostPath(relative), fs::perms::owner_write | fs::perms::group_write |
                                            fs::perms::others_write,
                    fs::perm_options::remove);
  }
};

TEST_F(ManagementTest, MakeRemoveAndDeleteAnswerWithOneByte) {
  MakeHostDir("SUB");
  MakeHostDir("EMPTY");
  MakeHostDir("Lower");
  MakeHostDir("FULL");
  WriteHostFile("FULL/KEEP.TXT", BytesOf("keep"));
  WriteHostFile("FILE.TXT", BytesOf("file"));
  WriteHostFile("gone.txt", BytesOf("gone"));
  WriteHostFile("SUB/INNER.TXT", BytesOf("inner"));
  WriteHostFile("RO.TXT", BytesOf("read-only"));
  MakeReadOnly("RO.TXT");
  std::filesystem::create_directory(root_ / "d" / "DDIR");

  struct Case {
    const char* what;
    uint8_t key;
    const char* argument;
    uint8_t reply;
    StatusCode status;
    std::function<bool()> after;  // what must hold on the host afterwards
  };
  const Case cases[] = {
      {"make a new directory", kKeyMakeDir, "NEW", DoneByte, kStatusOk,
       [&] { return fs::is_directory(HostPath("NEW")); }},
      {"make one below a subdirectory", kKeyMakeDir, "SUB\\DEEPER", DoneByte, kStatusOk,
       [&] { return fs::is_directory(HostPath("SUB/DEEPER")); }},
      {"make one on another drive", kKeyMakeDir, "D:\\DDIR\\NEWD", DoneByte, kStatusOk,
       [&] { return fs::is_directory(root_ / "d" / "DDIR" / "NEWD"); }},
      {"make an existing directory", kKeyMakeDir, "SUB", kRefuseCannotMakeDir,
       kStatusMkdirFailed, [] { return true; }},
      {"make one whose name differs only in case", kKeyMakeDir, "LOWER", kRefuseCannotMakeDir,
       kStatusMkdirFailed, [&] { return !fs::exists(HostPath("LOWER")); }},
      {"make a file's name", kKeyMakeDir, "FILE.TXT", kRefuseCannotMakeDir, kStatusMkdirFailed,
       [&] { return fs::is_regular_file(HostPath("FILE.TXT")); }},
      {"make below a missing directory", kKeyMakeDir, "NOPE\\NEW", kRefuseCannotMakeDir,
       kStatusMkdirFailed, [&] { return !fs::exists(HostPath("NOPE")); }},
      {"make with no name", kKeyMakeDir, "", kRefuseCannotMakeDir, kStatusMkdirFailed,
       [] { return true; }},
      {"make on a drive that is not there", kKeyMakeDir, "Q:\\NEW", kRefuseCannotMakeDir,
       kStatusMkdirFailed, [] { return true; }},
      {"remove an empty directory", kKeyRemoveDir, "EMPTY", DoneByte, kStatusOk,
       [&] { return !fs::exists(HostPath("EMPTY")); }},
      {"remove by another case", kKeyRemoveDir, "lower", DoneByte, kStatusOk,
       [&] { return !fs::exists(HostPath("Lower")); }},
      {"remove a missing directory", kKeyRemoveDir, "NOPE", kRefuseCannotRemoveDir,
       kStatusRmdirFailed, [] { return true; }},
      {"remove a directory that is not empty", kKeyRemoveDir, "FULL", kRefuseCannotRemoveDir,
       kStatusRmdirFailed, [&] { return fs::exists(HostPath("FULL/KEEP.TXT")); }},
      {"remove a file", kKeyRemoveDir, "FILE.TXT", kRefuseCannotRemoveDir, kStatusRmdirFailed,
       [&] { return fs::exists(HostPath("FILE.TXT")); }},
      {"remove the root", kKeyRemoveDir, "\\", kRefuseCannotRemoveDir, kStatusRmdirFailed,
       [&] { return fs::exists(HostPath("")); }},
      {"remove with no name", kKeyRemoveDir, "", kRefuseCannotRemoveDir, kStatusRmdirFailed,
       [] { return true; }},
      {"delete a file", kKeyDeleteFile, "FILE.TXT", DoneByte, kStatusOk,
       [&] { return !fs::exists(HostPath("FILE.TXT")); }},
      {"delete by another case and a path", kKeyDeleteFile, "sub\\inner.txt", DoneByte,
       kStatusOk, [&] { return !fs::exists(HostPath("SUB/INNER.TXT")); }},
      {"delete by a host name that is no 8.3 name", kKeyDeleteFile, "gone.txt", DoneByte,
       kStatusOk, [&] { return !fs::exists(HostPath("gone.txt")); }},
      {"delete a missing file", kKeyDeleteFile, "NOFILE.TXT", kRefuseCannotDelete,
       kStatusDeleteFailed, [] { return true; }},
      {"delete a read-only file", kKeyDeleteFile, "RO.TXT", kRefuseCannotDelete,
       kStatusDeleteFailed, [&] { return ReadHostFile("RO.TXT") == BytesOf("read-only"); }},
      {"delete a directory", kKeyDeleteFile, "SUB", kRefuseCannotDelete, kStatusDeleteFailed,
       [&] { return fs::is_directory(HostPath("SUB")); }},
      {"delete with no name", kKeyDeleteFile, "", kRefuseCannotDelete, kStatusDeleteFailed,
       [] { return true; }},
      {"delete with wildcards", kKeyDeleteFile, "*.*", kRefuseCannotDelete, kStatusDeleteFailed,
       [&] { return fs::exists(HostPath("RO.TXT")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunSingleReply(c.key, c.argument, c.reply), c.status);
    EXPECT_TRUE(c.after());
    EXPECT_EQ(CurrentDir(), "C:\\") << "the current directory stays";
  }
}

TEST_F(ManagementTest, AFailingHostCallEndsInTheRefusal) {
  MakeHostDir("EMPTY");
  WriteHostFile("FILE.TXT", BytesOf("file"));
  WriteHostFile("SUB/FILE.TXT", BytesOf("file"));
  struct Case {
    const char* what;
    HostCall call;
    int error;
    uint8_t key;
    const char* argument;
    uint8_t reply;
    StatusCode status;
  };
  const Case cases[] = {
      {"a full disk", HostCall::kMkdirAt, ENOSPC, kKeyMakeDir, "NEW", kRefuseCannotMakeDir,
       kStatusMkdirFailed},
      {"a read-only directory", HostCall::kMkdirAt, EACCES, kKeyMakeDir, "NEW",
       kRefuseCannotMakeDir, kStatusMkdirFailed},
      {"a directory in use", HostCall::kUnlinkAt, EBUSY, kKeyRemoveDir, "EMPTY",
       kRefuseCannotRemoveDir, kStatusRmdirFailed},
      {"no permission to delete", HostCall::kUnlinkAt, EPERM, kKeyDeleteFile, "FILE.TXT",
       kRefuseCannotDelete, kStatusDeleteFailed},
      // (A directory read once has its names kept: SUB is read here first.)
      {"an unreadable directory", HostCall::kListDir, EIO, kKeyDeleteFile, "SUB\\FILE.TXT",
       kRefuseCannotDelete, kStatusDeleteFailed},
  };
  const auto before = Snapshot(HostPath(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ops_.FailCall(c.call, c.error);
    EXPECT_EQ(RunSingleReply(c.key, c.argument, c.reply), c.status);
    ops_.ClearFaults();
    EXPECT_EQ(Snapshot(HostPath("")), before);
  }
}

TEST_F(ManagementTest, QuitAndUnknownCodesSendNothingAndTouchNothing) {
  MakeHostDir("SUB");
  const auto before = Snapshot(HostPath(""));
  LoadCommandText(kKeyQuit, "");
  EXPECT_EQ(QuitCmd(), kStatusOk);
  for (int32_t code : {0, 53, 56, '6' + 256, -54}) {
    SCOPED_TRACE(code);
    LoadCommandText(kKeyRemoveDir, "SUB");
    EXPECT_EQ(MakeOrRemoveDir(code), kStatusOk);
  }
  EXPECT_TRUE(line_.written.empty());
  EXPECT_EQ(Snapshot(HostPath("")), before);
}

TEST_F(ManagementTest, AFullPacketIsReadToItsLastByteAndNoFurther) {
  // 254 characters of name, the most a packet holds behind its key.
  const std::string name(254, 'N');
  EXPECT_EQ(RunSingleReply(kKeyDeleteFile, name, kRefuseCannotDelete), kStatusDeleteFailed);
  EXPECT_EQ(TransferBuffer[kNameArea + 255], 0);
}

// The name each argument is changed to, and the drive it selects.
TEST_F(ManagementTest, ChangeDirArgumentsBecomeTheseNames) {
  struct Case {
    const char* argument;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"D:", {"SelectDisk 3", "ChangeDir D:\\"}},
      {"d:\\", {"SelectDisk 3", "ChangeDir d:\\"}},
      {"D:\\GAMES\\", {"SelectDisk 3", "ChangeDir D:\\GAMES"}},
      {"SUB\\", {"ChangeDir SUB"}},
      {"..", {"ChangeDir .."}},
      {"C:SUB", {"SelectDisk 2", "ChangeDir C:SUB"}},
      {"SUB\\\\", {"ChangeDir SUB\\"}},
      {"\\", {"ChangeDir \\"}},
      {"\\\\", {"ChangeDir \\"}},
      {"", {"ChangeDir "}},
      {"z:", {"SelectDisk 25", "ChangeDir z:\\"}},
      {"A", {"ChangeDir A"}},
      {":", {"ChangeDir :"}},
  };
  RecordingFileSystem recorder;
  Platform.files = &recorder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    recorder.calls.clear();
    ScriptedPeer ws(&line_);
    ExpectChangeDirReply(ws, kRefuseCannotEnterDir, "C:\\");
    EXPECT_EQ(Run(ws, kKeyChangeDir, c.argument), kStatusChdirFailed);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

TEST_F(ManagementTest, ChangeDirMovesAroundTwoDrivesAndAlwaysTellsWhereItIs) {
  MakeHostDir("GAMES/SAVES");
  MakeHostDir("SUB");
  WriteHostFile("FILE.TXT", BytesOf("x"));
  fs::create_directories(root_ / "d" / "GAMES");
  fs::create_directory_symlink(HostPath("GAMES"), HostPath("PLAY"));
  struct Case {
    const char* start;  // where the command begins: a DOS path
    const char* argument;
    uint8_t reply;
    const char* text;
    int drive;  // current afterwards: 2 is C:
  };
  const Case cases[] = {
      {"C:\\", "D:", DoneByte, "D:\\", 3},
      {"C:\\", "d:\\", DoneByte, "D:\\", 3},
      {"C:\\", "D:\\GAMES\\", DoneByte, "D:\\GAMES", 3},
      {"C:\\", "d:", DoneByte, "D:\\", 3},
      {"C:\\", "SUB\\", DoneByte, "C:\\SUB", 2},
      {"C:\\SUB", "..", DoneByte, "C:\\", 2},
      {"D:\\GAMES", "C:SUB", DoneByte, "C:\\SUB", 2},
      {"C:\\", "games\\saves", DoneByte, "C:\\GAMES\\SAVES", 2},
      {"C:\\", "GAMES/SAVES/", DoneByte, "C:\\GAMES\\SAVES", 2},
      {"C:\\", "SUB\\\\", DoneByte, "C:\\SUB", 2},
      {"C:\\GAMES\\SAVES", "\\", DoneByte, "C:\\", 2},
      {"C:\\GAMES\\SAVES", "..\\..\\SUB", DoneByte, "C:\\SUB", 2},
      {"C:\\", "PLAY\\SAVES", DoneByte, "C:\\PLAY\\SAVES", 2},
      {"C:\\SUB", "NOPE", kRefuseCannotEnterDir, "C:\\SUB", 2},
      {"C:\\SUB", "", kRefuseCannotEnterDir, "C:\\SUB", 2},
      {"C:\\", "FILE.TXT", kRefuseCannotEnterDir, "C:\\", 2},
      {"C:\\", "..", kRefuseCannotEnterDir, "C:\\", 2},
      {"C:\\SUB", "D:\\NOPE", kRefuseCannotEnterDir, "D:\\", 3},
      {"C:\\SUB", "Q:", kRefuseCannotEnterDir, "C:\\SUB", 2},
      {"C:\\SUB", "q:\\GAMES", kRefuseCannotEnterDir, "C:\\SUB", 2},
      {"C:\\SUB", "1:", kRefuseCannotEnterDir, "C:\\SUB", 2},
  };
  const DosLocation home = files_.SaveLocation();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " then '" + c.argument + "'");
    files_.RestoreLocation(home);
    ASSERT_TRUE(files_.ChangeDir(c.start));
    files_.SelectDisk(c.start[0] - 'A');
    const StatusCode expected = c.reply == DoneByte ? kStatusOk : kStatusChdirFailed;
    EXPECT_EQ(RunChangeDir(c.argument, c.reply, c.text), expected);
    EXPECT_EQ(files_.CurrentDisk(), c.drive);
    EXPECT_EQ(CurrentDir(), c.text);
  }
  // Each drive keeps its own directory.
  files_.RestoreLocation(home);
  EXPECT_EQ(RunChangeDir("D:\\GAMES", DoneByte, "D:\\GAMES"), kStatusOk);
  EXPECT_EQ(RunChangeDir("C:SUB", DoneByte, "C:\\SUB"), kStatusOk);
  EXPECT_EQ(RunChangeDir("D:.", DoneByte, "D:\\GAMES"), kStatusOk);
  EXPECT_EQ(RunChangeDir("C:.", DoneByte, "C:\\SUB"), kStatusOk);
  EXPECT_EQ(RunChangeDir("D:", DoneByte, "D:\\"), kStatusOk);
}

TEST_F(ManagementTest, ChangeDirStopsWhenTheWorkstationDoesNotAnswer) {
  MakeHostDir("SUB");
  const std::string text = "C:\\SUB";
  struct Case {
    const char* what;
    std::function<void(ScriptedPeer&)> script;
    StatusCode status;
  };
  const Case cases[] = {
      {"silence after the reply", [](ScriptedPeer& ws) { ws.Expect({DoneByte}); },
       kStatusTimeout},
      {"another byte after the reply",
       [](ScriptedPeer& ws) { ws.Expect({DoneByte}).Send({'L'}); }, kStatusNotReady},
      {"silence after the length",
       [](ScriptedPeer& ws) {
         ws.Expect({DoneByte}).Send({ReadyByte}).Expect({6});
       },
       kStatusTimeout},
      {"another byte after the text",
       [&](ScriptedPeer& ws) {
         ws.Expect({DoneByte}).Send({ReadyByte}).Expect({6}).Send({ReadyByte});
         ws.ExpectBlock(BytesOf(text)).Send({DoneByte});
       },
       kStatusNotReady},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(files_.ChangeDir("\\"));
    ScriptedPeer ws(&line_);
    c.script(ws);
    EXPECT_EQ(Run(ws, kKeyChangeDir, "SUB"), c.status);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty()) << "nothing more is sent";
    EXPECT_EQ(CurrentDir(), text) << "the change itself stands";
  }
}

TEST_F(ManagementTest, ADirectoryTooDeepToTellInOneByteIsNotEntered) {
  // Nineteen levels of twelve-character names make a text of 249 bytes.
  std::string relative;
  std::string dos = "C:";
  for (int level = 0; level < 19; ++level) {
    relative += "ABCDEFGH.X" + std::to_string(10 + level) + "/";
    dos += "\\ABCDEFGH.X" + std::to_string(10 + level);
  }
  ASSERT_EQ(dos.size(), 249u);
  MakeHostDir(relative + "FOUR");
  MakeHostDir(relative + "FIVE5");
  ASSERT_TRUE(files_.ChangeDir(dos.c_str()));

  // 254 bytes and the terminator fill the 255 the text may take.
  EXPECT_EQ(RunChangeDir("FOUR", DoneByte, dos + "\\FOUR"), kStatusOk);
  EXPECT_EQ(RunChangeDir("..", DoneByte, dos), kStatusOk);
  EXPECT_EQ(RunChangeDir("FIVE5", kRefuseCannotEnterDir, dos), kStatusChdirFailed);
  EXPECT_EQ(CurrentDir(), dos);
}

// Requests that try to leave the drives' directories.
TEST_F(ManagementTest, NothingOutsideTheDrivesCanBeReached) {
  fs::create_directories(OutsidePath("emptydir"));
  fs::create_directories(OutsidePath("etc"));
  std::ofstream(OutsidePath("victim.txt")) << "victim";
  std::ofstream(OutsidePath("etc/passwd")) << "root:x:0:0";
  MakeHostDir("GAMES/SUB");
  WriteHostFile("GAMES/X.TXT", BytesOf("x"));
  fs::create_directory_symlink(OutsidePath(""), HostPath("OUT"));
  fs::create_directory_symlink("/etc", HostPath("ETC"));
  fs::create_symlink(OutsidePath("victim.txt"), HostPath("VICTIM.TXT"));
  fs::create_directory_symlink(HostPath("GAMES"), HostPath("INLINK"));
  const std::string host = OutsidePath("").string();  // the outside as an absolute path
  std::string host_dos = host;
  for (char& ch : host_dos)
    if (ch == '/') ch = '\\';
  const auto outside_before = Snapshot(OutsidePath(""));

  struct Case {
    uint8_t key;
    std::string argument;
    uint8_t reply;
  };
  const Case cases[] = {
      {kKeyDeleteFile, "..\\outside\\victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, "C:\\..\\outside\\victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, "\\..\\outside\\victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, "GAMES\\..\\..\\outside\\victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, host_dos + "victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, host + "victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, "OUT\\victim.txt", kRefuseCannotDelete},
      {kKeyDeleteFile, "VICTIM.TXT", kRefuseCannotDelete},
      {kKeyDeleteFile, "ETC\\PASSWD", kRefuseCannotDelete},
      {kKeyDeleteFile, "\\ETC\\PASSWD", kRefuseCannotDelete},
      {kKeyDeleteFile, "D:..\\outside\\victim.txt", kRefuseCannotDelete},
      {kKeyRemoveDir, "..\\outside\\emptydir", kRefuseCannotRemoveDir},
      {kKeyRemoveDir, "C:\\..\\outside\\emptydir", kRefuseCannotRemoveDir},
      {kKeyRemoveDir, "OUT\\emptydir", kRefuseCannotRemoveDir},
      {kKeyRemoveDir, host_dos + "emptydir", kRefuseCannotRemoveDir},
      {kKeyRemoveDir, "..", kRefuseCannotRemoveDir},
      {kKeyRemoveDir, "OUT", kRefuseCannotRemoveDir},
      {kKeyMakeDir, "..\\outside\\new", kRefuseCannotMakeDir},
      {kKeyMakeDir, "\\..\\new", kRefuseCannotMakeDir},
      {kKeyMakeDir, "C:\\..\\..\\new", kRefuseCannotMakeDir},
      {kKeyMakeDir, "OUT\\new", kRefuseCannotMakeDir},
      {kKeyMakeDir, "ETC\\new", kRefuseCannotMakeDir},
      {kKeyMakeDir, host_dos + "new", kRefuseCannotMakeDir},
      {kKeyMakeDir, "..", kRefuseCannotMakeDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    const StatusCode status = RunSingleReply(c.key, c.argument, c.reply);
    EXPECT_NE(status, kStatusOk);
  }
  for (const std::string& argument :
       {std::string(".."), std::string("C:\\..\\.."), std::string("\\..\\outside"),
        std::string("OUT"), std::string("ETC"), host_dos, host}) {
    SCOPED_TRACE("change to " + argument);
    EXPECT_EQ(RunChangeDir(argument, kRefuseCannotEnterDir, "C:\\"), kStatusChdirFailed);
  }
  // The drive named stays selected, at its root.
  EXPECT_EQ(RunChangeDir("D:..", kRefuseCannotEnterDir, "D:\\"), kStatusChdirFailed);
  EXPECT_EQ(Snapshot(OutsidePath("")), outside_before);
  EXPECT_EQ(NamesIn(root_), (std::vector<std::string>{"c", "d", "outside"}));

  // A link inside the drive works as its target.
  files_.SelectDisk(2);
  EXPECT_EQ(RunChangeDir("INLINK", DoneByte, "C:\\INLINK"), kStatusOk);
  EXPECT_EQ(RunChangeDir("..", DoneByte, "C:\\"), kStatusOk);
  EXPECT_EQ(RunSingleReply(kKeyMakeDir, "INLINK\\NEW", DoneByte), kStatusOk);
  EXPECT_TRUE(fs::is_directory(HostPath("GAMES/NEW")));
  EXPECT_EQ(RunSingleReply(kKeyRemoveDir, "INLINK\\SUB", DoneByte), kStatusOk);
  EXPECT_FALSE(fs::exists(HostPath("GAMES/SUB")));
  EXPECT_EQ(RunSingleReply(kKeyDeleteFile, "INLINK\\X.TXT", DoneByte), kStatusOk);
  EXPECT_FALSE(fs::exists(HostPath("GAMES/X.TXT")));
}

}  // namespace
