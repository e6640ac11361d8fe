#include "workstation/remote_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/scoped_temp_dir.h"
#include "workstation/scripted_remote.h"

namespace {

namespace fs = std::filesystem;

class LocalDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // Names in the folder, temporary files included.
  std::vector<std::string> Entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sub.empty() ? dir_ : Path(sub))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTempDir temp_{"ws_remote_test"};
  std::string dir_;
};

Bytes Le32(uint32_t v) {
  const LengthBytes bytes = EncodeLengthFromWorkstation(v);
  return Bytes(bytes.begin(), bytes.end());
}
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

TEST(ListRemoteDirectory, TakesEachLineThenTheEndMark) {
  const std::string one = "     1234 README.TXT   --RA  17/05/1993  14:32:08 ";
  const std::string two = "D         SUBDIR             03/11/1992  09:05:00 ";
  ScriptedRemote remote;
  remote.Command(B("2"), {static_cast<uint8_t>(one.size())});
  remote.GivesBlock({ReadyByte}, B(one));
  remote.On({ReadyByte}, {static_cast<uint8_t>(two.size())});
  remote.GivesBlock({ReadyByte}, B(two));
  remote.On({ReadyByte}, {0});
  remote.On({ReadyByte}, {DoneByte});
  std::vector<std::string> lines;
  ASSERT_TRUE(ListRemoteDirectory(remote.ws, &lines).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{one, two}));
  remote.ExpectFinished();
}

TEST(ListRemoteDirectory, SilenceMidListingIsNotResponding) {
  ScriptedRemote remote;
  remote.Command(B("2"), {50});
  remote.On({ReadyByte});
  std::vector<std::string> lines;
  EXPECT_EQ(ListRemoteDirectory(remote.ws, &lines).message, "remote not responding");
  EXPECT_TRUE(remote.ws.after_failure);
}

TEST(ChangeRemoteDirectory, ReportsTheCurrentDirectoryEvenWhenRefused) {
  for (uint8_t reply : {DoneByte, kRefuseCannotEnterDir}) {
    ScriptedRemote remote;
    remote.Command(B("3GAMES"), {reply});
    remote.On({ReadyByte}, {8});
    remote.GivesBlock({ReadyByte}, B("C:\\GAMES"));
    remote.On({ReadyByte}, {DoneByte});
    std::string current;
    WsResult r = ChangeRemoteDirectory(remote.ws, "GAMES", &current);
    EXPECT_EQ(current, "C:\\GAMES");
    EXPECT_EQ(r.ok(), reply == DoneByte);
    EXPECT_EQ(r.message, reply == DoneByte ? "" : "remote: cannot enter directory");
    remote.ExpectFinished();
  }
}

TEST(ManagementCommands, SendKeyAndNameAndMapTheReply) {
  struct Case {
    WsResult (*run)(Workstation&, const std::string&);
    uint8_t key;
    uint8_t reply;
    const char* message;
  };
  const Case cases[] = {
      {MakeRemoteDirectory, '6', DoneByte, ""},
      {MakeRemoteDirectory, '6', 0xAF, "remote: cannot make directory"},
      {RemoveRemoteDirectory, '7', DoneByte, ""},
      {RemoveRemoteDirectory, '7', 0xB0, "remote: cannot remove directory"},
      {DeleteRemoteFile, '8', DoneByte, ""},
      {DeleteRemoteFile, '8', 0xB1, "remote: cannot delete file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ScriptedRemote remote;
    remote.Command(Cat({c.key}, B("OLD")), {c.reply});
    WsResult r = c.run(remote.ws, "OLD");
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(remote.ws.after_failure, c.reply != DoneByte);
    remote.ExpectFinished();
  }
}

TEST(QuitRemote, IsTheKeyAloneAndNothingAfter) {
  ScriptedRemote remote;
  remote.Command(B("1"));
  EXPECT_TRUE(QuitRemote(remote.ws).ok());
  remote.ExpectFinished();
}

TEST_F(LocalDir, FetchAsksForBlocksOfAtMost255) {
  // 1234 bytes: counts 255 four times and 214; 300: 255 and 45; a one-byte
  // rest travels raw; an empty file has no counts at all.
  for (size_t size : {1234u, 300u, 256u, 255u, 0u}) {
    SCOPED_TRACE(size);
    const std::string data = Data(size);
    ScriptedRemote remote;
    remote.Command(B("4NOTES.TXT"), {DoneByte});
    remote.SendsFile("NOTES.TXT", data);
    ASSERT_TRUE(FetchFromRemote(remote.ws, "NOTES.TXT", Path("notes.txt"), false).ok());
    remote.ExpectFinished();
    EXPECT_EQ(Read(Path("notes.txt")), data);
    EXPECT_EQ(Entries(), std::vector<std::string>{"notes.txt"});
  }
}

TEST_F(LocalDir, FetchRefusalsBecomeMessagesAndWriteNothing) {
  struct Case {
    const char* what;
    const char* name;
    uint8_t answer;            // Glimbrel's answer to the command
    Bytes after_ready;         // its answers to the workstation's '?'s that follow
    bool recursive;
    const char* message;
  };
  const Case cases[] = {
      {"no such name", "MISSING", kRefuseFileNotFound, {}, false, "remote: no such file"},
      {"found but cannot be opened", "LOCKED", DoneByte, {FileByte, kRefuseFileNotFound},
       false, "remote: no such file"},
      {"a directory that cannot be entered", "D*", DoneByte, {kRefuseCannotEnterDir}, true,
       "remote: cannot enter directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRemote remote;
    remote.Command(Cat(B("4"), B(c.name)), {c.answer});
    for (uint8_t answer : c.after_ready) remote.On({ReadyByte}, {answer});
    WsResult r = FetchFromRemote(remote.ws, c.name, Path("x"), c.recursive);
    EXPECT_EQ(r.message, c.message);
    remote.ExpectFinished();
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LocalDir, FetchCutShortKeepsTheOldFileAndLeavesNoTemporary) {
  Write(Path("notes.txt"), "precious");
  ScriptedRemote remote;
  remote.Command(B("4NOTES.TXT"), {DoneByte});
  remote.On({ReadyByte}, {FileByte});
  remote.GivesBlock({ReadyByte}, Be32(600));
  remote.On({ReadyByte}, {9});
  remote.GivesBlock({ReadyByte}, B("NOTES.TXT"));
  remote.On({ReadyByte}, {DoneByte});
  remote.GivesBlock({255}, B(Data(255)));
  remote.On({255});  // Glimbrel falls silent
  WsResult r = FetchFromRemote(remote.ws, "NOTES.TXT", Path("notes.txt"), false);
  EXPECT_EQ(r.message, "remote not responding");
  EXPECT_EQ(Read(Path("notes.txt")), "precious");
  EXPECT_EQ(Entries(), std::vector<std::string>{"notes.txt"});
}

TEST_F(LocalDir, FetchTreeMakesDirectoriesAndDropsUnsafeNames) {
  ScriptedRemote remote;
  remote.Command(B("4GAMES"), {DoneByte});
  remote.SendsDirName("GAMES");
  remote.On({ReadyByte}, {DoneByte});             // first entry found
  remote.SendsFile("A.TXT", "alpha", {DoneByte});
  remote.SendsDirName("SAVE");           // a subdirectory
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsFile("\xC4" "B.DAT", "beta", {DoneByte});  // Latin-1 name
  remote.SendsFile("..", "evil", {EndByte});
  // SAVE's closing '!' is followed at once by GAMES's next entry or, as
  // here, its end mark: no '?' comes between.
  remote.On({ReadyByte}, {DoneByte, EndByte});    // end of SAVE, end of GAMES
  remote.On({ReadyByte}, {DoneByte});
  WsResult r = FetchFromRemote(remote.ws, "GAMES", Path("games"), true);
  remote.ExpectFinished();
  EXPECT_EQ(r.code, WsCode::kLocal);
  EXPECT_EQ(r.message, "unsafe name from remote: '..'");
  EXPECT_EQ(Read(Path("games/A.TXT")), "alpha");
  EXPECT_EQ(Read(Path("games/SAVE/\xC3\x84" "B.DAT")), "beta");
  EXPECT_EQ(Entries("games/SAVE"), std::vector<std::string>{"\xC3\x84" "B.DAT"});
  EXPECT_FALSE(fs::exists(Path("games/evil")));
  EXPECT_FALSE(fs::exists(Path("evil")));
}

TEST_F(LocalDir, FetchTreeNeverFollowsALinkOutOfTheFolder) {
  fs::create_directories(Path("games"));
  fs::create_directories(Path("outside"));
  fs::create_directory_symlink(Path("outside"), Path("games/SAVE"));
  ScriptedRemote remote;
  remote.Command(B("4GAMES"), {DoneByte});
  remote.SendsDirName("GAMES");
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsDirName("SAVE");
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsFile("X.DAT", "planted", {EndByte});
  remote.On({ReadyByte}, {DoneByte, EndByte});
  remote.On({ReadyByte}, {DoneByte});
  WsResult r = FetchFromRemote(remote.ws, "GAMES", Path("games"), true);
  remote.ExpectFinished();  // the data were read and dropped, in step
  EXPECT_EQ(r.code, WsCode::kLocal);
  EXPECT_NE(r.message.find("something else is there"), std::string::npos) << r.message;
  EXPECT_TRUE(Entries("outside").empty());
}

// A hostile tree: a name twice, an unsafe name, a name as long as a name
// can be. Each name is written once, every problem is counted, and the
// items written are told with the remote directory that lists them.
TEST_F(LocalDir, FetchTreeWritesEachNameOnceAndCountsEveryProblem) {
  const std::string longest(255, 'N');
  ScriptedRemote remote;
  remote.Command(B("4C:\\GAMES"), {DoneByte});
  remote.SendsDirName("C:\\GAMES");
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsFile("A.TXT", "first", {DoneByte});
  remote.SendsFile("A.TXT", "second", {DoneByte});
  remote.SendsFile(longest, "long", {DoneByte});
  remote.SendsFile("..", "evil", {DoneByte});
  remote.SendsDirName("SUB");
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsFile("X.TXT", "x", {EndByte});
  remote.On({ReadyByte}, {DoneByte, DoneByte});  // end of SUB, next entry of GAMES
  remote.SendsDirName("SUB");           // SUB again
  remote.On({ReadyByte}, {DoneByte});
  remote.SendsFile("X.TXT", "planted", {EndByte});
  remote.On({ReadyByte}, {DoneByte, EndByte});
  remote.On({ReadyByte}, {DoneByte});
  std::vector<FetchedItem> fetched;
  WsResult r = FetchFromRemote(remote.ws, "C:\\GAMES", Path("games"), true, &fetched);
  remote.ExpectFinished();
  EXPECT_EQ(r.code, WsCode::kLocal);
  EXPECT_EQ(r.message,
            "the remote sent 'A.TXT' twice in one directory: the second was not written "
            "(and 2 more problems)");
  EXPECT_EQ(Read(Path("games/A.TXT")), "first");
  EXPECT_EQ(Read(Path("games/" + longest)), "long");
  EXPECT_EQ(Read(Path("games/SUB/X.TXT")), "x");
  EXPECT_EQ(Entries("games"), (std::vector<std::string>{"A.TXT", longest, "SUB"}));
  std::vector<std::string> told;
  for (const FetchedItem& item : fetched) {
    struct stat st {};
    ASSERT_EQ(lstat(item.local.c_str(), &st), 0) << item.local;
    EXPECT_EQ(st.st_ino, item.ino) << item.local;
    told.push_back(item.local.substr(dir_.size() + 1) + " <- " + item.remote_dir + " | " +
                   item.remote_name.substr(0, 12) + (item.is_dir ? " dir" : ""));
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "games <- C:\\ | GAMES dir",
                      "games/A.TXT <- C:\\GAMES | A.TXT",
                      "games/" + longest + " <- C:\\GAMES | NNNNNNNNNNNN",
                      "games/SUB <- C:\\GAMES | SUB dir",
                      "games/SUB/X.TXT <- C:\\GAMES\\SUB | X.TXT",
                  }));
}

// A fetched item is dated only as itself: a path that leads elsewhere by
// now (a link put in its place, another file) is left alone.
TEST_F(LocalDir, FetchedItemsAreDatedOnlyAsThemselves) {
  struct Case {
    const char* what;
    void (*change)(const std::string& item, const std::string& outside);
    bool dated;
  } cases[] = {
      {"as fetched", [](const std::string&, const std::string&) {}, true},
      {"a link in its place",
       [](const std::string& item, const std::string& outside) {
         fs::remove(item);
         fs::create_symlink(outside, item);
       },
       false},
      {"another file in its place",
       [](const std::string& item, const std::string&) {
         // Made while the fetched one is still there: a number of its own.
         std::ofstream(item + ".new") << "other";
         fs::rename(item + ".new", item);
       },
       false},
  };
  Write(Path("outside"), "outside");
  const time_t when = 739'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(Path("item"), "fetched");
    struct stat st {};
    ASSERT_EQ(stat(Path("item").c_str(), &st), 0);
    FetchedItem item;
    item.local = Path("item");
    item.dev = st.st_dev;
    item.ino = st.st_ino;
    c.change(Path("item"), Path("outside"));
    std::string error;
    EXPECT_EQ(SetFetchedTime(item, when, &error), c.dated) << error;
    ASSERT_EQ(lstat(Path("item").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime == when, c.dated);
    ASSERT_EQ(stat(Path("outside").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, when);
    fs::remove(Path("item"));
  }
}

TEST_F(LocalDir, FetchOfADirectoryWithoutRecursionIsRefusedLocally) {
  ScriptedRemote remote;
  remote.Command(B("4GAMES"), {DoneByte});
  remote.On({ReadyByte}, {DirByte});
  WsResult r = FetchFromRemote(remote.ws, "GAMES", Path("games"), false);
  EXPECT_EQ(r.message, "remote name is a directory (use get -r)");
  remote.ExpectFinished();  // the workstation fell silent
  EXPECT_TRUE(Entries().empty());
}

// Glimbrel's side of receiving one file: the header, then block sizes.
void GlimbrelReceivesFile(ScriptedRemote& r, uint8_t kind, uint8_t protect,
                          const std::string& name, const std::string& data,
                          const Bytes& name_reply = {DoneByte}) {
  r.On({kind}, {DoneByte});
  r.On({protect}, {DoneByte});
  r.On({static_cast<uint8_t>(name.size())}, {DoneByte});
  r.TakesBlock(B(name), name_reply);
  if (name_reply[0] != DoneByte) return;
  size_t at = 0;
  Bytes first_k;
  if (!data.empty()) first_k = {static_cast<uint8_t>(std::min<size_t>(255, data.size()))};
  r.TakesBlock(Le32(static_cast<uint32_t>(data.size())),
               data.empty() ? Bytes{DoneByte} : first_k);
  while (at < data.size()) {
    size_t k = std::min<size_t>(255, data.size() - at);
    at += k;
    size_t rest = data.size() - at;
    Bytes next = rest == 0 ? Bytes{DoneByte}
                           : Bytes{static_cast<uint8_t>(std::min<size_t>(255, rest))};
    r.TakesBlock(B(data.substr(at - k, k)), next);
  }
}

// Glimbrel's side of taking a directory's mark and name.
void GlimbrelReceivesDirName(ScriptedRemote& r, const std::string& name) {
  r.On({DirByte}, {DoneByte});
  r.On({static_cast<uint8_t>(name.size())}, {DoneByte});
  r.TakesBlock(B(name), {DoneByte});
}

TEST_F(LocalDir, StoreSendsKindProtectionNameAndLengthLeastSignificantFirst) {
  struct Case {
    bool text, protect;
    size_t size;
  };
  const Case cases[] = {{false, false, 300}, {true, false, 256}, {false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Data(c.size);
    Write(Path("local.bin"), data);
    LocalNode node;
    std::string error;
    ASSERT_TRUE(ScanLocal(Path("local.bin"), "REMOTE.BIN", false, &node, &error));
    ScriptedRemote remote;
    remote.Command(B("5"), {DoneByte});
    GlimbrelReceivesFile(remote, c.text ? 'T' : 'F', c.protect ? 'P' : 'O',
                         "REMOTE.BIN", data);
    EXPECT_TRUE(StoreToRemote(remote.ws, node, c.text, c.protect).ok());
    remote.ExpectFinished();
  }
}

TEST_F(LocalDir, StoreRefusedAfterTheName) {
  for (uint8_t refusal : {kRefuseFileProtected, kRefuseCannotCreate}) {
    Write(Path("local.txt"), "abc");
    LocalNode node;
    std::string error;
    ASSERT_TRUE(ScanLocal(Path("local.txt"), "KEEP.TXT", false, &node, &error));
    ScriptedRemote remote;
    remote.Command(B("5"), {DoneByte});
    GlimbrelReceivesFile(remote, 'F', 'P', "KEEP.TXT", "abc", {refusal});
    WsResult r = StoreToRemote(remote.ws, node, false, true);
    EXPECT_EQ(r.message, RefusalMessage(refusal));
    EXPECT_TRUE(remote.ws.after_failure);
    remote.ExpectFinished();
  }
}

TEST_F(LocalDir, StoreTreeSendsEntriesInNameOrder) {
  fs::create_directories(Path("tree/sub"));
  Write(Path("tree/b.txt"), "bee");
  Write(Path("tree/a.txt"), "a");
  Write(Path("tree/sub/c.txt"), "");
  LocalNode node;
  std::string error;
  ASSERT_TRUE(ScanLocal(Path("tree"), "TREE", true, &node, &error)) << error;
  ScriptedRemote remote;
  remote.Command(B("5"), {DoneByte});
  GlimbrelReceivesDirName(remote, "TREE");
  remote.On({ReadyByte}, {DoneByte});
  GlimbrelReceivesFile(remote, 'F', 'O', "a.txt", "a");
  remote.On({ReadyByte}, {DoneByte});
  GlimbrelReceivesFile(remote, 'F', 'O', "b.txt", "bee");
  remote.On({ReadyByte}, {DoneByte});
  GlimbrelReceivesDirName(remote, "sub");
  remote.On({ReadyByte}, {DoneByte});
  GlimbrelReceivesFile(remote, 'F', 'O', "c.txt", "");
  remote.On({EndByte}, {DoneByte});
  remote.On({EndByte}, {DoneByte});
  EXPECT_TRUE(StoreToRemote(remote.ws, node, false, false).ok());
  remote.ExpectFinished();
}

TEST_F(LocalDir, ScanRefusesWhatCannotGoBeforeAnythingIsSent) {
  fs::create_directories(Path("tree"));
  Write(Path("tree/\xE2\x82\xAC.txt"), "euro sign is not in ISO-8859-1");
  LocalNode node;
  std::string error;
  EXPECT_FALSE(ScanLocal(Path("tree"), "TREE", true, &node, &error));
  EXPECT_NE(error.find("cannot carry"), std::string::npos) << error;
  EXPECT_FALSE(ScanLocal(Path("tree"), "TREE", false, &node, &error));
  EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
  EXPECT_FALSE(ScanLocal(Path("nothing"), "X", false, &node, &error));
  EXPECT_FALSE(ScanLocal(Path("tree"), std::string(256, 'x'), true, &node, &error));
}

}  // namespace
