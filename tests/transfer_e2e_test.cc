// Files and whole trees through build/glimbrel over the virtual cable at
// 115200 baud, both ways: byte for byte, with text conversion and
// protection, on a full disk, and when the workstation stops in the middle
// of a file.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 60000;

// FNV-1a: a short name for a long content in failure messages.
std::string Digest(const std::string& data) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
  char text[40];
  std::snprintf(text, sizeof text, "%016llx/%zu", static_cast<unsigned long long>(h), data.size());
  return text;
}

// Every file and directory under |root|, relative path to digest ("dir"
// for a directory).
void Digests(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  for (const std::string& name : names) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[child] = "dir";
      Digests(root, child, out);
    } else {
      std::string contents;
      ReadWholeFile(root + "/" + child, &contents);
      (*out)[child] = Digest(contents);
    }
  }
}

std::map<std::string, std::string> Digests(const std::string& root) {
  std::map<std::string, std::string> out;
  Digests(root, "", &out);
  return out;
}

// A tree of |files| files of 0 to 800 bytes in nested directories (8.3
// names, so that they come back as they went), one empty directory too.
size_t MakeTree(ScopedTempDir& dir, const std::string& top, int files, uint64_t seed) {
  size_t bytes = 0;
  uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(state >> 33);
  };
  for (int i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "D%d/S%d/F%04d.DAT", i % 4, (i / 4) % 5, i);
    const std::string data = RandomBytes(next() % 801, seed + static_cast<uint64_t>(i));
    bytes += data.size();
    dir.WriteFile(top + "/" + rel, data);
  }
  dir.WriteFile(top + "/TOP.TXT", "at the top\n");
  mkdir(dir.Path(top + "/EMPTY").c_str(), 0755);
  return bytes;
}

class Transfers : public testing::Test {
 protected:
  void StartLink(Link& link, uint64_t file_size_limit = 0) {
    LinkOptions options;
    options.settings.timeout_seconds = 1;
    options.file_size_limit = file_size_limit;
    options.on_pty = false;  // the log as plain lines
    std::string error;
    ASSERT_TRUE(link.Start(options, &error)) << error;
    const WsResult r = link.Connect();
    ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(link.glimbrel());
    ASSERT_EQ(link.ws().agreed_index, 9) << "not at 115200 baud";
  }
  void SetUp() override { StartLink(link_); }

  // Stores |contents| as |name| with the given options.
  WsResult Store(const std::string& name, const std::string& contents, bool text, bool protect) {
    const std::string rel = "local/up-" + std::to_string(++stored_);
    LocalNode node;
    std::string error;
    if (!link_.dir().WriteFile(rel, contents) ||
        !ScanLocal(link_.dir().Path(rel), name, false, &node, &error)) {
      return WsFail(WsCode::kLocal, error);
    }
    return StoreToRemote(link_.ws(), node, text, protect);
  }

  std::string C(const std::string& rel) { return link_.drive() + "/" + rel; }
  Process& glimbrel() { return link_.glimbrel(); }

  // The next command after a failure is served: a listing and a small file.
  void ExpectServing() {
    std::vector<std::string> lines;
    WsResult r = ListRemoteDirectory(link_.ws(), &lines);
    ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
    const std::string small = RandomBytes(700, 99);
    r = link_.Store("AFTER.DAT", small);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(FileAt(C("AFTER.DAT")), small);
  }

  Link link_;
  int stored_ = 0;
};

// A mebibyte and a bit each way, a minute and a half on the line: file
// lengths of seven digits in the log and four thousand blocks each way in
// one transfer. The Release run alone: under the sanitizers the same blocks
// and buffers go through in every transfer of the other tests, the network
// lines' 65 KiB ones among them, and a mebibyte shows them nothing more.
TEST_F(Transfers, MegabytesOfRandomBytesBothWaysAreByteIdentical) {
  if (kSanitizedBuild) GTEST_SKIP() << "the Release run carries the mebibytes";
  // Two links at once, one for each direction, so that the line time is
  // paid once.
  Link other;
  StartLink(other);
  const std::string down = RandomBytes(1024 * 1024 + 123, 11);
  const std::string up = RandomBytes(1024 * 1024 + 4321, 12);
  ASSERT_TRUE(link_.dir().WriteFile("drive/DOWN.BIN", down));
  WsResult fetched, stored;
  std::string got;
  std::thread fetch([&] { fetched = link_.Fetch("DOWN.BIN", &got); });
  stored = other.Store("UP.BIN", up);
  fetch.join();
  ASSERT_TRUE(fetched.ok()) << fetched.message << "\n" << ShownSince(glimbrel());
  ASSERT_TRUE(stored.ok()) << stored.message << "\n" << ShownSince(other.glimbrel());
  EXPECT_EQ(Digest(got), Digest(down));
  EXPECT_EQ(Digest(FileAt(other.drive() + "/UP.BIN")), Digest(up));
  EXPECT_NE(ShownSince(glimbrel()).find("SendFileToAmiga(): File Length =  " + std::to_string(down.size())),
            std::string::npos);
  EXPECT_NE(ShownSince(other.glimbrel()).find("ReceiveFileFromAmiga(): File Length = " +
                                              std::to_string(up.size())),
            std::string::npos);
}

TEST_F(Transfers, TreesOfHundredsOfFilesBothWaysAreIdentical) {
  ScopedTempDir& dir = link_.dir();
  const size_t up_bytes = MakeTree(dir, "local/UPTREE", 240, 5);
  const size_t down_bytes = MakeTree(dir, "drive/DNTREE", 240, 6);
  std::printf("trees of %zu and %zu bytes\n", up_bytes, down_bytes);

  LocalNode node;
  std::string error;
  ASSERT_TRUE(ScanLocal(dir.Path("local/UPTREE"), "UPTREE", true, &node, &error)) << error;
  WsResult r = StoreToRemote(link_.ws(), node, false, false);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  EXPECT_EQ(Digests(C("UPTREE")), Digests(dir.Path("local/UPTREE")));

  r = FetchFromRemote(link_.ws(), "DNTREE", dir.Path("local/GOT"), true);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(glimbrel());
  const std::map<std::string, std::string> sent = Digests(C("DNTREE"));
  EXPECT_EQ(sent.size(), 240u + 4 + 20 + 2);  // files, D0..D3, their S0..S4, TOP.TXT, EMPTY
  EXPECT_EQ(Digests(dir.Path("local/GOT")), sent);

  // Both walks ended where they began.
  std::string current;
  r = ChangeRemoteDirectory(link_.ws(), ".", &current);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(current, "C:\\");
  const std::string log = ShownSince(glimbrel());
  EXPECT_NE(log.find("ReceiveDirFromAmiga(): Directory Received Successfully"), std::string::npos);
  EXPECT_NE(log.find("SendDirToAmiga(): Sent Dir Successfully"), std::string::npos);
}

TEST_F(Transfers, TextConversionAndProtection) {
  // Each LF becomes CR LF on the way in, also one that had a CR before it;
  // a file goes out as it is on the disk.
  const std::string text = "one\ntwo\r\nthree\n" + std::string(600, '\n') + "no end";
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  WsResult r = Store("TEXT.TXT", text, true, false);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("TEXT.TXT")), converted);
  std::string back;
  r = link_.Fetch("TEXT.TXT", &back);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(back, converted);
  r = Store("PLAIN.TXT", text, false, false);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("PLAIN.TXT")), text);

  // Protection: an existing file, by any case of its name, is left alone.
  ASSERT_TRUE(link_.dir().WriteFile("drive/keep.txt", "kept\n"));
  for (const char* name : {"keep.txt", "KEEP.TXT", "Keep.Txt"}) {
    r = Store(name, "replaced\n", false, true);
    EXPECT_EQ(r.code, WsCode::kRefused) << name << ": " << r.message;
    EXPECT_EQ(r.message, RefusalMessage(kRefuseFileProtected)) << name;
    EXPECT_EQ(FileAt(C("keep.txt")), "kept\n");
  }
  mkdir(C("ADIR").c_str(), 0755);
  r = Store("ADIR", "over a directory\n", false, true);
  EXPECT_EQ(r.message, RefusalMessage(kRefuseCannotCreate));
  r = Store("NEW.TXT", "new\n", false, true);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("NEW.TXT")), "new\n");
  // Without protection the file is replaced and keeps its host name.
  r = Store("KEEP.TXT", "replaced\n", false, false);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("keep.txt")), "replaced\n");
  EXPECT_FALSE(PathExists(C("KEEP.TXT")));
  const std::string log = ShownSince(glimbrel());
  EXPECT_NE(log.find("ReceiveFileFromAmiga(): Receiving File Already Exits\nmain(): Failed\n"),
            std::string::npos)
      << log;
}

// Names with a path, long names and names beyond ASCII, both ways; the
// current directory stays where it was.
TEST_F(Transfers, NamesWithPathsLongNamesAndLatin1Names) {
  ScopedTempDir& dir = link_.dir();
  ASSERT_TRUE(dir.WriteFile("drive/SUB/DEEP/F.TXT", "deep file\n"));
  ASSERT_TRUE(dir.WriteFile("drive/SUB/DEEP/G.TXT", "another\n"));
  std::string got;
  WsResult r = link_.Fetch("SUB\\DEEP\\F.TXT", &got);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(got, "deep file\n");
  r = FetchFromRemote(link_.ws(), "\\SUB\\DEEP", dir.Path("local/DEEP"), true);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(dir.Path("local/DEEP/G.TXT")), "another\n");

  r = link_.Store("SUB\\NEW.TXT", "into sub\n");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("SUB/NEW.TXT")), "into sub\n");
  // The line carries ISO-8859-1; the host keeps UTF-8 and the long name.
  r = link_.Store("caf\xe9 au lait.txt", "latin\n");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(FileAt(C("caf\xc3\xa9 au lait.txt")), "latin\n");
  r = link_.Fetch("caf\xe9 au lait.txt", &got);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(got, "latin\n");

  std::string current;
  r = ChangeRemoteDirectory(link_.ws(), ".", &current);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(current, "C:\\");
}

TEST_F(Transfers, AFullDiskFailsTheFileAndKeepsTheOldOne) {
  constexpr uint64_t kLimit = 40000;
  Link full;
  StartLink(full, kLimit);
  ScopedTempDir& dir = full.dir();
  const std::string old_contents = "the old file\n";
  ASSERT_TRUE(dir.WriteFile("drive/OLD.DAT", old_contents));

  size_t mark = full.glimbrel().OutputSize();
  WsResult r = full.Store("OLD.DAT", RandomBytes(100000, 3));
  // Nothing after the data: no closing '!', no refusal byte.
  EXPECT_EQ(r.code, WsCode::kNotResponding) << r.message;
  EXPECT_TRUE(WaitForShown(full.glimbrel(), "ReceiveFileFromAmiga(): Write Failed!\nmain(): Failed\n",
                           kLimitMs, mark))
      << ShownSince(full.glimbrel(), mark);
  EXPECT_EQ(FileAt(full.drive() + "/OLD.DAT"), old_contents);
  EXPECT_EQ(Digests(full.drive()).size(), 1u) << "a temporary file was left behind";

  // A new file cut short keeps what was written, and says so by failing.
  mark = full.glimbrel().OutputSize();
  const std::string data = RandomBytes(100000, 4);
  r = full.Store("NEW.DAT", data);
  EXPECT_EQ(r.code, WsCode::kNotResponding) << r.message;
  EXPECT_TRUE(WaitForShown(full.glimbrel(), "ReceiveFileFromAmiga(): Write Failed!\nmain(): Failed\n",
                           kLimitMs, mark));
  const std::string kept = FileAt(full.drive() + "/NEW.DAT");
  EXPECT_LE(kept.size(), kLimit);
  EXPECT_EQ(kept, data.substr(0, kept.size()));

  // The next commands are served; a file that fits goes through.
  full.ws().after_failure = true;
  const std::string fits = RandomBytes(20000, 5);
  r = full.Store("FITS.DAT", fits);
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(full.glimbrel(), mark);
  EXPECT_EQ(FileAt(full.drive() + "/FITS.DAT"), fits);

  // A tree whose file three levels down does not fit: the failure reaches
  // the top, and Glimbrel is back where the command began.
  ASSERT_TRUE(dir.WriteFile("local/TREE/A/B/BIG.DAT", RandomBytes(100000, 6)));
  ASSERT_TRUE(dir.WriteFile("local/TREE/A/B/SMALL.DAT", "small\n"));
  LocalNode node;
  std::string error;
  ASSERT_TRUE(ScanLocal(dir.Path("local/TREE"), "TREE", true, &node, &error)) << error;
  mark = full.glimbrel().OutputSize();
  r = StoreToRemote(full.ws(), node, false, false);
  EXPECT_EQ(r.code, WsCode::kNotResponding) << r.message;
  EXPECT_TRUE(WaitForShown(full.glimbrel(), "ReceiveFileFromAmiga(): Write Failed!\nmain(): Failed\n",
                           kLimitMs, mark));
  EXPECT_FALSE(PathExists(full.drive() + "/TREE/A/B/SMALL.DAT")) << "the walk went on after the failure";
  std::string current;
  r = ChangeRemoteDirectory(full.ws(), ".", &current);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(current, "C:\\");
}

// Stops the workstation once, for longer than Glimbrel's time limit, when a
// transfer has moved |at| bytes.
class Staller : public TransferObserver {
 public:
  explicit Staller(uint64_t at) : at_(at) {}
  void Begin(const std::string&, uint64_t) override {}
  void Advance(uint64_t done, uint64_t) override {
    if (!stalled_ && done >= at_) {
      stalled_ = true;
      usleep(4000000);
    }
  }
  void End(bool) override {}
  bool stalled() const { return stalled_; }

 private:
  uint64_t at_;
  bool stalled_ = false;
};

// A store cut off by Glimbrel's time limit. The workstation, going on late,
// sends its next block into Glimbrel's wait for a command, where a byte of
// it may draw an answer; but never a refusal byte.
void ExpectFailedWithoutRefusal(const WsResult& r) {
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.code, WsCode::kRefused) << r.message;
}

TEST_F(Transfers, AWorkstationThatStopsMidFileTimesOutAndTheNextCommandIsServed) {
  const std::string big = RandomBytes(40000, 21);
  ASSERT_TRUE(link_.dir().WriteFile("drive/BIG.DAT", big));
  Workstation& ws = link_.ws();

  {
    SCOPED_TRACE("fetching");
    Staller staller(15000);
    ws.observer = &staller;
    const size_t mark = glimbrel().OutputSize();
    std::string got;
    WsResult r = link_.Fetch("BIG.DAT", &got);
    ws.observer = nullptr;
    EXPECT_TRUE(staller.stalled());
    // Glimbrel gave up in silence: no refusal byte once the data flow.
    EXPECT_EQ(r.code, WsCode::kNotResponding) << r.message;
    EXPECT_TRUE(WaitForShown(glimbrel(), "ReceivePacket(): Workstation Not Responding\nmain(): Failed\n",
                             kLimitMs, mark))
        << ShownSince(glimbrel(), mark);
    EXPECT_TRUE(got.empty());
    ExpectServing();
    r = link_.Fetch("BIG.DAT", &got);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(Digest(got), Digest(big));
  }
  {
    SCOPED_TRACE("storing over a file");
    ASSERT_TRUE(link_.dir().WriteFile("drive/OLD.DAT", "old\n"));
    Staller staller(15000);
    ws.observer = &staller;
    const size_t mark = glimbrel().OutputSize();
    WsResult r = link_.Store("OLD.DAT", big);
    ws.observer = nullptr;
    EXPECT_TRUE(staller.stalled());
    ExpectFailedWithoutRefusal(r);
    EXPECT_TRUE(WaitForShown(glimbrel(), "ReceivePacket(): Workstation Not Responding\nmain(): Failed\n",
                             kLimitMs, mark))
        << ShownSince(glimbrel(), mark);
    EXPECT_EQ(FileAt(C("OLD.DAT")), "old\n");
    AbandonExchange(ws);
    ExpectServing();
  }
  {
    SCOPED_TRACE("storing a new file");
    Staller staller(15000);
    ws.observer = &staller;
    const size_t mark = glimbrel().OutputSize();
    WsResult r = link_.Store("CUT.DAT", big);
    ws.observer = nullptr;
    ExpectFailedWithoutRefusal(r);
    EXPECT_TRUE(WaitForShown(glimbrel(), "main(): Failed\n", kLimitMs, mark));
    const std::string kept = FileAt(C("CUT.DAT"));
    EXPECT_LT(kept.size(), big.size());
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    AbandonExchange(ws);
    ExpectServing();
  }
  {
    SCOPED_TRACE("fetching a tree");
    ASSERT_TRUE(link_.dir().WriteFile("drive/TREE/A/B/BIG.DAT", big));
    Staller staller(15000);
    ws.observer = &staller;
    const size_t mark = glimbrel().OutputSize();
    WsResult r = FetchFromRemote(ws, "TREE", link_.dir().Path("local/TREE"), true);
    ws.observer = nullptr;
    EXPECT_TRUE(staller.stalled());
    EXPECT_EQ(r.code, WsCode::kNotResponding) << r.message;
    EXPECT_TRUE(WaitForShown(glimbrel(), "ReceivePacket(): Workstation Not Responding\nmain(): Failed\n",
                             kLimitMs, mark))
        << ShownSince(glimbrel(), mark);
    EXPECT_FALSE(PathExists(link_.dir().Path("local/TREE/A/B/BIG.DAT")));
    // The walk left the directories it had entered.
    std::string current;
    r = ChangeRemoteDirectory(ws, ".", &current);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(current, "C:\\");
    ASSERT_EQ(unlink(C("TREE/A/B/BIG.DAT").c_str()), 0);
  }
  EXPECT_EQ(Digests(link_.drive()).size(), 7u) << testing::PrintToString(Digests(link_.drive()));
}

}  // namespace
}  // namespace e2e
