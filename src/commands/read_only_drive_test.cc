// A read-only drive R: beside the read-write drives C: and D:: every
// command that would change R: is refused with its usual byte and status
// before the host is touched, and R: lists, changes directory and opens
// files as any drive does.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "commands/command_test_support.h"
#include "commands/commands.h"
#include "wire/protocol.h"
#include "serial/status.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDriveC = 'C' - 'A';
constexpr int kDriveR = 'R' - 'A';

// Every entry below |dir| with its contents and permissions.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    std::string content = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " ";
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    tree[fs::relative(entry.path(), dir).string()] = content;
  }
  return tree;
}

// The workstation's half of a store up to this side's answer to the first
// name: a file of |kind| with |protection|, or a directory (DirByte) named
// |name|; with |inside| set, |name| is the first entry of the directory
// |inside| on the current drive.
void StoreUpToTheAnswer(ScriptedPeer& ws, uint8_t kind, uint8_t protection,
                        const std::string& name, const std::string& inside) {
  auto send_name = [&ws](const std::string& text) {
    ws.Expect({DoneByte}, "asks for the name length").Send({static_cast<uint8_t>(text.size())});
    ws.Expect({DoneByte}, "asks for the name").SendBlock(BytesOf(text), text);
  };
  if (!inside.empty()) {
    ws.Expect({DoneByte}, "asks for the kind").Send({DirByte});
    send_name(inside);
    ws.Expect({DoneByte}, inside + " made and entered").Send({ReadyByte}, "next entry");
  }
  ws.Expect({DoneByte}, "asks for the kind").Send({kind});
  if (kind != DirByte) ws.Expect({DoneByte}, "asks for the protection").Send({protection});
  send_name(name);
}

// The host calls that change something.
int ChangingCalls(const FakeHostFileOps& ops) {
  return ops.Calls(HostCall::kMkdirAt) + ops.Calls(HostCall::kUnlinkAt) +
         ops.Calls(HostCall::kRenameAt) + ops.Calls(HostCall::kWrite) +
         ops.Calls(HostCall::kFchmod);
}

int AllCalls(const FakeHostFileOps& ops) {
  int calls = 0;
  for (int i = 0; i < static_cast<int>(HostCall::kCount); ++i)
    calls += ops.Calls(static_cast<HostCall>(i));
  return calls;
}

class ReadOnlyDriveTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(RPath("SUB"));
    fs::create_directories(RPath("EMPTY"));
    WriteFileAt(RPath("FILE.TXT"), BytesOf("keep me"));
    WriteFileAt(RPath("SUB/INNER.TXT"), BytesOf("inner"));
    std::string error;
    ASSERT_TRUE(files_.AddDrive('R', (root_ / "r").string(), &error,
                                HostDosFileSystem::Access::kReadOnly))
        << error;
  }

  fs::path RPath(const std::string& relative) const { return root_ / "r" / relative; }

  // Runs the handler of |key| (a management command, or the store).
  static StatusCode Run(uint8_t key) {
    switch (key) {
      case kKeyMakeDir:
      case kKeyRemoveDir: return MakeOrRemoveDir(key);
      case kKeyDeleteFile: return DeleteFileCmd();
      default: return ReceiveFileFromAmiga();
    }
  }
};

TEST_F(ReadOnlyDriveTest, EveryChangeIsRefusedWithItsByteAndTouchesNothing) {
  struct Case {
    const char* what;
    int drive;             // current while the command runs
    uint8_t key;
    const char* argument;  // of a management command, or the stored name
    uint8_t kind;          // of a store: FileByte or DirByte
    uint8_t protection;
    const char* inside;    // a store: the directory on C: the name comes in
    uint8_t refusal;
    StatusCode status;
  };
  const Case cases[] = {
      {"make a directory", kDriveR, kKeyMakeDir, "NEW", 0, 0, "", kRefuseCannotMakeDir,
       kStatusMkdirFailed},
      {"make one that exists", kDriveR, kKeyMakeDir, "SUB", 0, 0, "", kRefuseCannotMakeDir,
       kStatusMkdirFailed},
      {"make one by drive letter", kDriveC, kKeyMakeDir, "r:\\SUB\\NEW", 0, 0, "",
       kRefuseCannotMakeDir, kStatusMkdirFailed},
      {"remove an empty directory", kDriveR, kKeyRemoveDir, "EMPTY", 0, 0, "",
       kRefuseCannotRemoveDir, kStatusRmdirFailed},
      {"remove one by drive letter", kDriveC, kKeyRemoveDir, "R:\\EMPTY", 0, 0, "",
       kRefuseCannotRemoveDir, kStatusRmdirFailed},
      {"delete a file", kDriveR, kKeyDeleteFile, "FILE.TXT", 0, 0, "", kRefuseCannotDelete,
       kStatusDeleteFailed},
      {"delete one by drive letter", kDriveC, kKeyDeleteFile, "R:SUB\\INNER.TXT", 0, 0, "",
       kRefuseCannotDelete, kStatusDeleteFailed},
      {"store a new file", kDriveR, kKeyReceiveFromAmiga, "NEW.TXT", FileByte, 0, "",
       kRefuseCannotCreate, kStatusFileError},
      {"store over a file", kDriveR, kKeyReceiveFromAmiga, "FILE.TXT", TextByte, 0, "",
       kRefuseCannotCreate, kStatusFileError},
      {"store a new file, protected", kDriveR, kKeyReceiveFromAmiga, "NEW.TXT", FileByte,
       ProtectByte, "", kRefuseCannotCreate, kStatusFileError},
      // The workstation asked not to overwrite: the answer it asked for.
      {"store over a file, protected", kDriveR, kKeyReceiveFromAmiga, "FILE.TXT", FileByte,
       ProtectByte, "", kRefuseFileProtected, kStatusFileError},
      {"store a file by drive letter", kDriveC, kKeyReceiveFromAmiga, "R:\\SUB\\NEW.TXT", FileByte,
       0, "", kRefuseCannotCreate, kStatusFileError},
      {"store a tree", kDriveR, kKeyReceiveFromAmiga, "TREE", DirByte, 0, "",
       kRefuseCannotMakeDir, kStatusMkdirFailed},
      {"store a tree by drive letter", kDriveC, kKeyReceiveFromAmiga, "R:\\TREE", DirByte, 0, "",
       kRefuseCannotMakeDir, kStatusMkdirFailed},
      {"a tree's file reaching over", kDriveC, kKeyReceiveFromAmiga, "R:\\ESCAPE.TXT", FileByte, 0,
       "TREE1", kRefuseCannotCreate, kStatusFileError},
      {"a tree's directory reaching over", kDriveC, kKeyReceiveFromAmiga, "r:SUBTREE", DirByte, 0,
       "TREE2", kRefuseCannotMakeDir, kStatusMkdirFailed},
  };
  const auto before = Snapshot(root_ / "r");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    files_.SelectDisk(k.drive);
    const DosLocation start = files_.SaveLocation();
    line_.written.clear();
    ScriptedPeer ws(&line_);
    const bool store = k.key == kKeyReceiveFromAmiga;
    if (store) StoreUpToTheAnswer(ws, k.kind, k.protection, k.argument, k.inside);
    ws.Expect({k.refusal}, "refusal");
    LoadCommandText(k.key, store ? "" : k.argument);
    const int changing = ChangingCalls(ops_);
    const int all = AllCalls(ops_);
    ws.Start();
    EXPECT_EQ(Run(k.key), k.status);
    // The refusal is the last byte: the workstation goes on at once.
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_TRUE(ws.extra().empty());
    EXPECT_EQ(Snapshot(root_ / "r"), before);
    if (*k.inside != '\0') {
      EXPECT_TRUE(fs::is_directory(HostPath(k.inside)));
      EXPECT_EQ(ChangingCalls(ops_), changing + 1);  // the directory on C:
    } else if (k.protection == ProtectByte) {
      EXPECT_EQ(ChangingCalls(ops_), changing);  // the name was only looked up
    } else {
      // Refused by the name alone: the host was not even asked.
      EXPECT_EQ(AllCalls(ops_), all);
    }
    EXPECT_EQ(files_.CurrentDisk(), k.drive);
    EXPECT_EQ(files_.SaveLocation().directories, start.directories);
  }
  EXPECT_EQ(std::string(files_.LastError()), "drive R: is read-only");
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Receiving File 'NEW.TXT'\n"));
  EXPECT_TRUE(Logged("ReceiveFileFromAmiga(): Can Not Create Receiving File\n"));
  EXPECT_TRUE(Logged("ReceiveDirFromAmiga(): Receiving Dir: 'R:\\TREE'\n"));
}

TEST_F(ReadOnlyDriveTest, ItListsEnteringAndOpensAsAnyDrive) {
  // Even a file the host lets anyone write shows read-only, and so does
  // every directory.
  fs::permissions(RPath("FILE.TXT"), fs::perms::all);
  files_.SelectDisk(kDriveR);
  DosFindRecord found;
  std::map<std::string, uint8_t> attributes;
  for (bool more = files_.FindFirst("*.*", kSearchAllMask, &found); more;
       more = files_.FindNext(&found))
    attributes[found.name] = found.attribute;
  EXPECT_EQ(attributes, (std::map<std::string, uint8_t>{
                            {"EMPTY", kAttrDirectory | kAttrReadOnly},
                            {"FILE.TXT", kAttrArchive | kAttrReadOnly},
                            {"SUB", kAttrDirectory | kAttrReadOnly}}));

  ASSERT_TRUE(files_.ChangeDir("SUB"));
  EXPECT_EQ(CurrentDir(), "R:\\SUB");
  ASSERT_TRUE(files_.FindFirst("INNER.TXT", kSearchAllMask, &found));
  EXPECT_EQ(found.attribute, kAttrArchive | kAttrReadOnly);
  ASSERT_TRUE(files_.FindFirst("..", kSearchAllMask, &found));
  EXPECT_EQ(found.attribute, kAttrDirectory | kAttrReadOnly);
  std::unique_ptr<DosFile> file = files_.OpenForRead("R:\\FILE.TXT");
  ASSERT_NE(file, nullptr);
  uint8_t content[16] = {};
  EXPECT_EQ(file->Read(content, sizeof content), 7u);
  EXPECT_TRUE(file->Commit());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(content)), "keep me");
}

TEST_F(ReadOnlyDriveTest, TheListingLineShowsTheAttribute) {
  fs::remove_all(RPath("SUB"));
  fs::remove_all(RPath("EMPTY"));
  SetHostTime(RPath("FILE.TXT"), 2024, 2, 29, 23, 59, 59);
  files_.SelectDisk(kDriveR);
  const std::string line = "        7 FILE.TXT     --RA  29/02/2024  23:59:58 ";
  ScriptedPeer ws(&line_);
  ws.Expect({static_cast<uint8_t>(line.size())}, "length").Send({ReadyByte});
  ws.ExpectBlock(BytesOf(line), "line").Send({ReadyByte});
  ws.Expect({0}, "end mark").Send({ReadyByte});
  ws.Expect({DoneByte}, "done");
  ws.Start();
  EXPECT_EQ(SendDirEntriesToAmiga(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
}

TEST_F(ReadOnlyDriveTest, TheDrivesBesideItStillChange) {
  files_.SelectDisk(kDriveR);  // current, but named by letter
  struct Case {
    uint8_t key;
    const char* argument;
    fs::path made_or_gone;
    bool exists_after;
  };
  WriteFileAt(HostPath("OLD.TXT"), BytesOf("old"));
  const Case cases[] = {
      {kKeyMakeDir, "C:\\NEW", HostPath("NEW"), true},
      {kKeyMakeDir, "D:NEWD", root_ / "d" / "NEWD", true},
      {kKeyRemoveDir, "C:NEW", HostPath("NEW"), false},
      {kKeyDeleteFile, "C:\\OLD.TXT", HostPath("OLD.TXT"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.argument);
    ScriptedPeer ws(&line_);
    ws.Expect({DoneByte});
    LoadCommandText(k.key, k.argument);
    ws.Start();
    EXPECT_EQ(Run(k.key), kStatusOk);
    EXPECT_TRUE(ws.finished()) << ws.Where();
    EXPECT_EQ(fs::exists(k.made_or_gone), k.exists_after);
  }
  // A file stored on C: from R: by its drive letter.
  ScriptedPeer ws(&line_);
  StoreUpToTheAnswer(ws, FileByte, 0, "C:\\STORED.TXT", "");
  ws.Expect({DoneByte}, "name accepted");
  ws.SendBlock({2, 0, 0, 0}, "length");
  ws.Expect({2}, "block size").SendBlock(BytesOf("ok"), "data");
  ws.Expect({DoneByte}, "stored");
  ws.Start();
  EXPECT_EQ(ReceiveFileFromAmiga(), kStatusOk);
  EXPECT_TRUE(ws.finished()) << ws.Where();
  EXPECT_EQ(ReadHostFile("STORED.TXT"), BytesOf("ok"));
  EXPECT_EQ(files_.CurrentDisk(), kDriveR);
}

}  // namespace
