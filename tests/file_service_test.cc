// The file service of build/glimbrel over the virtual cable, as the
// workstation uses it: listings of a real tree, moving around it across two
// drives, making and removing directories, deleting files, every refusal
// with its byte; and requests that try to reach outside the drives.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "testing/scoped_time_zone.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

// Every entry under |root| with its contents ("" for a directory, the
// target for a link): what "nothing was touched" compares.
void Snapshot(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>* out) {
  struct stat st;
  const std::string path = rel.empty() ? root : root + "/" + rel;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[512];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    (*out)[rel] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    (*out)[rel + "/"] = "";
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    for (const std::string& name : names) Snapshot(root, rel.empty() ? name : rel + "/" + name, out);
  } else {
    std::string contents;
    ReadWholeFile(path, &contents);
    (*out)[rel] = contents;
  }
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Snapshot(root, "", &out);
  return out;
}

// Sets the modification time of |path| to a UTC date and time.
bool SetTime(const std::string& path, int year, int month, int day, int h, int m, int s) {
  const time_t when = UtcTime(year, month, day, h, m, s);
  utimbuf times = {when, when};
  return utime(path.c_str(), &times) == 0;
}

// Glimbrel serving C: (a tree with long names, links in and out) and D:,
// next to a folder outside both that no request may touch.
class FileService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(outside_.path().empty());
    ASSERT_TRUE(outside_.WriteFile("victim.txt", "must stay\n"));
    ASSERT_EQ(mkdir(outside_.Path("VICTIM").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d_drive_.Path("TOOLS").c_str(), 0755), 0);
    ASSERT_TRUE(d_drive_.WriteFile("TOOLS/tool.exe", std::string(300, 't')));
    ASSERT_TRUE(d_drive_.WriteFile("d.txt", "on drive d\n"));

    LinkOptions options;
    options.settings.timeout_seconds = 1;
    options.on_pty = false;  // the log as plain lines
    options.glimbrel_args = {"--drive=D:" + d_drive_.path()};
    std::string error;
    ASSERT_TRUE(link_.Start(options, &error)) << error;
    ScopedTempDir& dir = link_.dir();
    ASSERT_TRUE(dir.WriteFile("drive/readme.txt", std::string(1234, 'r')));
    ASSERT_TRUE(SetTime(C("readme.txt"), 1993, 5, 17, 14, 32, 8));
    ASSERT_TRUE(dir.WriteFile("drive/A long file name.text", "long\n"));
    ASSERT_TRUE(dir.WriteFile("drive/GAMES/doom.wad", std::string(5000, 'd')));
    ASSERT_TRUE(dir.WriteFile("drive/GAMES/SAVES/slot1.sav", "slot one\n"));
    ASSERT_TRUE(dir.WriteFile("drive/DOCS/manual.txt", "manual\n"));
    ASSERT_TRUE(SetTime(C("DOCS"), 1992, 11, 3, 9, 5, 0));
    ASSERT_EQ(symlink("/etc", C("etclink").c_str()), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), C("outlink").c_str()), 0);
    ASSERT_EQ(symlink("GAMES", C("inlink").c_str()), 0);
    const WsResult r = link_.Connect();
    ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(link_.glimbrel());
    outside_before_ = Snapshot(outside_.path());
  }

  void TearDown() override {
    EXPECT_EQ(Snapshot(outside_.path()), outside_before_) << "something outside the drives changed";
  }

  std::string C(const std::string& rel) { return link_.drive() + "/" + rel; }
  Workstation& ws() { return link_.ws(); }

  // The listing of the current directory, by short name.
  std::map<std::string, ListingEntry> List() {
    std::vector<std::string> lines;
    const WsResult r = ListRemoteDirectory(ws(), &lines);
    EXPECT_TRUE(r.ok()) << r.message << "\n" << ShownSince(link_.glimbrel());
    std::map<std::string, ListingEntry> entries;
    for (const std::string& line : lines) {
      ListingEntry e;
      EXPECT_TRUE(ParseListingLine(line, &e)) << "'" << line << "'";
      EXPECT_EQ(line.size(), 50u) << "'" << line << "'";
      entries[e.name] = e;
    }
    return entries;
  }

  std::vector<std::string> Names(const std::map<std::string, ListingEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& [name, e] : entries) names.push_back(name + (e.is_dir ? "/" : ""));
    return names;
  }

  // Changes directory; the current directory that came back.
  std::string Cd(const std::string& path, WsResult* result = nullptr) {
    std::string current;
    const WsResult r = ChangeRemoteDirectory(ws(), path, &current);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_TRUE(r.ok()) << "cd " << path << ": " << r.message;
    }
    return current;
  }

  ScopedTempDir outside_;
  ScopedTempDir d_drive_;
  Link link_;
  std::map<std::string, std::string> outside_before_;
};

void ExpectRefused(const WsResult& r, uint8_t byte, const std::string& what) {
  EXPECT_EQ(r.code, WsCode::kRefused) << what << ": " << r.message;
  EXPECT_EQ(r.message, RefusalMessage(byte)) << what;
}

TEST_F(FileService, ListsTheTreeAndMovesAroundItAcrossTwoDrives) {
  std::map<std::string, ListingEntry> root = List();
  std::vector<std::string> names = Names(root);
  // The links out of the drive are not listed; the one inside is.
  ASSERT_EQ(names.size(), 5u) << testing::PrintToString(names);
  EXPECT_EQ(names[1], "DOCS/");
  EXPECT_EQ(names[2], "GAMES/");
  EXPECT_EQ(names[3], "INLINK/");
  EXPECT_EQ(names[4], "README.TXT");
  EXPECT_NE(names[0].find('~'), std::string::npos) << names[0];  // the long name, mangled
  const ListingEntry& readme = root["README.TXT"];
  EXPECT_EQ(readme.size, 1234u);
  EXPECT_EQ(readme.attributes, "---A");
  EXPECT_EQ(readme.date, "17/05/1993");
  EXPECT_EQ(readme.time, "14:32:08");
  EXPECT_EQ(root["DOCS"].date, "03/11/1992");
  EXPECT_EQ(root["DOCS"].time, "09:05:00");

  EXPECT_EQ(Cd("GAMES"), "C:\\GAMES");
  names = Names(List());  // "." and ".." are not listed
  EXPECT_EQ(names, (std::vector<std::string>{"DOOM.WAD", "SAVES/"}));
  EXPECT_EQ(Cd("SAVES\\"), "C:\\GAMES\\SAVES");
  std::map<std::string, ListingEntry> saves = List();
  ASSERT_EQ(saves.count("SLOT1.SAV"), 1u);
  EXPECT_EQ(saves["SLOT1.SAV"].size, 9u);
  EXPECT_EQ(Cd(".."), "C:\\GAMES");

  // D: keeps a current directory of its own; C: keeps GAMES meanwhile.
  EXPECT_EQ(Cd("D:"), "D:\\");
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"D.TXT", "TOOLS/"}));
  EXPECT_EQ(Cd("D:\\TOOLS\\"), "D:\\TOOLS");
  EXPECT_EQ(List()["TOOL.EXE"].size, 300u);
  EXPECT_EQ(Cd("C:SAVES"), "C:\\GAMES\\SAVES");
  EXPECT_EQ(Cd("d:\\"), "D:\\");
  EXPECT_EQ(Cd("D:TOOLS"), "D:\\TOOLS");
  EXPECT_EQ(Cd("\\"), "D:\\");  // a lone backslash: the current drive's root

  // Refused changes still report where we are.
  WsResult r;
  EXPECT_EQ(Cd("NOWHERE", &r), "D:\\");
  ExpectRefused(r, kRefuseCannotEnterDir, "cd NOWHERE");
  EXPECT_EQ(Cd("X:\\", &r), "D:\\");  // a drive that is not mapped
  ExpectRefused(r, kRefuseCannotEnterDir, "cd X:\\");
  EXPECT_EQ(Cd("c:\\nothing", &r), "C:\\GAMES\\SAVES");  // the drive was still selected
  ExpectRefused(r, kRefuseCannotEnterDir, "cd c:\\nothing");

  // A link inside the drive is a directory like any other.
  EXPECT_EQ(Cd("C:\\INLINK"), "C:\\INLINK");
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"DOOM.WAD", "SAVES/"}));
  EXPECT_EQ(Cd("C:\\"), "C:\\");
  EXPECT_EQ(Names(List()).size(), 5u);
}

TEST_F(FileService, MakesRemovesAndDeletesAndRefusesWithTheRightBytes) {
  ASSERT_TRUE(link_.dir().WriteFile("drive/locked.txt", "read only\n"));
  ASSERT_EQ(chmod(C("locked.txt").c_str(), 0444), 0);

  WsResult r = MakeRemoteDirectory(ws(), "NEWDIR");
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(PathExists(C("NEWDIR")));
  ExpectRefused(MakeRemoteDirectory(ws(), "newdir"), kRefuseCannotMakeDir, "mkdir twice");
  ExpectRefused(MakeRemoteDirectory(ws(), "README.TXT"), kRefuseCannotMakeDir, "mkdir over a file");
  ExpectRefused(MakeRemoteDirectory(ws(), ""), kRefuseCannotMakeDir, "mkdir with no name");
  r = MakeRemoteDirectory(ws(), "GAMES\\SUB");
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(PathExists(C("GAMES/SUB")));

  ExpectRefused(RemoveRemoteDirectory(ws(), "GAMES"), kRefuseCannotRemoveDir, "rmdir not empty");
  ExpectRefused(RemoveRemoteDirectory(ws(), "NOSUCH"), kRefuseCannotRemoveDir, "rmdir missing");
  ExpectRefused(RemoveRemoteDirectory(ws(), "README.TXT"), kRefuseCannotRemoveDir, "rmdir a file");
  EXPECT_TRUE(PathExists(C("GAMES/doom.wad")));
  r = RemoveRemoteDirectory(ws(), "NEWDIR");
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_FALSE(PathExists(C("NEWDIR")));
  r = RemoveRemoteDirectory(ws(), "C:\\GAMES\\SUB");
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_FALSE(PathExists(C("GAMES/SUB")));

  r = DeleteRemoteFile(ws(), "README.TXT");  // the host name is readme.txt
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_FALSE(PathExists(C("readme.txt")));
  ExpectRefused(DeleteRemoteFile(ws(), "README.TXT"), kRefuseCannotDelete, "rm missing");
  ExpectRefused(DeleteRemoteFile(ws(), "LOCKED.TXT"), kRefuseCannotDelete, "rm read-only");
  EXPECT_TRUE(PathExists(C("locked.txt")));
  ExpectRefused(DeleteRemoteFile(ws(), "DOCS"), kRefuseCannotDelete, "rm a directory");
  EXPECT_TRUE(PathExists(C("DOCS/manual.txt")));
  r = DeleteRemoteFile(ws(), "D:\\TOOLS\\TOOL.EXE");
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_FALSE(PathExists(d_drive_.Path("TOOLS/tool.exe")));
  // The long name by the short name the listing gives it.
  std::string mangled;
  for (const auto& [name, e] : List()) {
    if (name.find('~') != std::string::npos) mangled = name;
  }
  ASSERT_FALSE(mangled.empty());
  r = DeleteRemoteFile(ws(), mangled);
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_FALSE(PathExists(C("A long file name.text")));

  // Glimbrel logged each refusal as a failed command and went on.
  const std::string log = ShownSince(link_.glimbrel());
  EXPECT_NE(log.find("main(): Command Received: DeleteFile...\nmain(): Failed\n"), std::string::npos);
  EXPECT_NE(log.find("main(): Command Received: RemoveDir...\nmain(): Failed\n"), std::string::npos);
  EXPECT_NE(log.find("main(): Command Received: MakeDir...\nmain(): Failed\n"), std::string::npos);
}

// Sizes past eight digits widen the listing line; a file too long for the
// line's 32-bit length is refused before anything of it is sent.
TEST_F(FileService, LargeFilesInListingsAndAFileTooLongToSend) {
  ASSERT_EQ(mkdir(C("BIG").c_str(), 0755), 0);
  for (const auto& [name, size] : {std::pair<const char*, off_t>{"nine.bin", 123456789},
                                   {"giant.bin", off_t{3} << 30}}) {
    ASSERT_TRUE(link_.dir().WriteFile(std::string("drive/BIG/") + name, ""));
    // Sparse: no disk space is taken.
    ASSERT_EQ(truncate(C(std::string("BIG/") + name).c_str(), size), 0) << name;
  }
  ASSERT_EQ(Cd("BIG"), "C:\\BIG");
  std::vector<std::string> lines;
  WsResult r = ListRemoteDirectory(ws(), &lines);
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " 3221225472 GIANT.BIN    ---A" + lines[0].substr(29));
  EXPECT_EQ(lines[0].size(), 52u);
  EXPECT_EQ(lines[1], " 123456789 NINE.BIN     ---A" + lines[1].substr(28));
  EXPECT_EQ(lines[1].size(), 51u);
  std::string got;
  const size_t mark = link_.glimbrel().OutputSize();
  r = link_.Fetch("GIANT.BIN", &got);
  ExpectRefused(r, kRefuseFileNotFound, "get GIANT.BIN");
  EXPECT_TRUE(WaitForShown(link_.glimbrel(), "main(): Failed", 60000, mark));
  EXPECT_EQ(Cd("."), "C:\\BIG");  // and Glimbrel serves on
}

// Host names that are no DOS names get short names; each name the listing
// shows finds its own file again over the line.
TEST_F(FileService, EveryListedShortNameFetchesItsOwnFile) {
  const char* kNames[] = {"UPPER.TXT",  "lower.txt",      "Case.txt",          "case.TXT",
                          "noext",      "two.dots.txt",   "with space.txt",    "caf\xc3\xa9.txt",
                          ".hidden",    "verylongname.c", "A long file name.text"};
  ASSERT_EQ(Cd("DOCS"), "C:\\DOCS");
  ASSERT_EQ(unlink(C("DOCS/manual.txt").c_str()), 0);  // only the names below
  for (const char* name : kNames) {
    ASSERT_TRUE(link_.dir().WriteFile(std::string("drive/DOCS/") + name, std::string("I am ") + name));
  }
  const std::map<std::string, ListingEntry> entries = List();
  ASSERT_EQ(entries.size(), std::size(kNames)) << testing::PrintToString(Names(entries));
  EXPECT_EQ(entries.count("UPPER.TXT"), 1u);
  EXPECT_EQ(entries.count("LOWER.TXT"), 1u);
  EXPECT_EQ(entries.count("NOEXT"), 1u);
  std::map<std::string, int> seen;
  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 12u);
    EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos);
    std::string got;
    const WsResult r = link_.Fetch(name, &got);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(got.rfind("I am ", 0), 0u) << got;
    ++seen[got.substr(5)];
    EXPECT_EQ(entry.size, got.size());
    EXPECT_EQ(entry.attributes, got == "I am .hidden" ? "H--A" : "---A");
  }
  for (const char* name : kNames) EXPECT_EQ(seen[name], 1) << name << " not found by its short name";
}

// Requests whose names lead out of the drives. Each is refused, and the
// fixture checks that nothing outside changed.
TEST_F(FileService, NamesThatLeaveTheDrivesAreRefusedAndTouchNothing) {
  // From a subdirectory, so that one ".." is still inside.
  ASSERT_EQ(Cd("GAMES"), "C:\\GAMES");
  const char* kDirs[] = {"..\\..",
                         "C:\\..",
                         "C:\\..\\..",
                         "\\..\\etc",
                         "..\\..\\outside",
                         "C:\\ETCLINK",
                         "\\etclink",
                         "C:\\OUTLINK",
                         "\\outlink\\VICTIM",
                         "D:\\..",
                         "D:..\\.."};
  for (const char* path : kDirs) {
    WsResult r;
    const std::string current = Cd(path, &r);
    ExpectRefused(r, kRefuseCannotEnterDir, std::string("cd ") + path);
    // The drive may change with a drive letter; the directory stays a root
    // or GAMES, never anything above.
    EXPECT_TRUE(current == "C:\\GAMES" || current == "D:\\") << path << " gave " << current;
    Cd("C:\\GAMES");
  }
  const std::string evil_outside = outside_.path() + "/EVIL";
  const char* kMake[] = {"..\\..\\EVIL", "\\..\\EVIL", "C:\\..\\EVIL", "\\OUTLINK\\EVIL",
                         "D:\\..\\EVIL"};
  for (const char* name : kMake) {
    ExpectRefused(MakeRemoteDirectory(ws(), name), kRefuseCannotMakeDir, std::string("mkdir ") + name);
  }
  EXPECT_FALSE(PathExists(link_.dir().Path("EVIL")));
  EXPECT_FALSE(PathExists(link_.dir().path() + "/../EVIL"));
  const char* kRemove[] = {"\\OUTLINK\\VICTIM", "C:\\..\\..\\outside\\VICTIM", "\\..\\outside\\VICTIM"};
  for (const char* name : kRemove) {
    ExpectRefused(RemoveRemoteDirectory(ws(), name), kRefuseCannotRemoveDir, std::string("rmdir ") + name);
  }
  const char* kDelete[] = {"\\OUTLINK\\VICTIM.TXT", "\\outlink\\victim.txt",
                           "C:\\..\\..\\outside\\victim.txt", "..\\..\\outside\\victim.txt",
                           "\\OUTLINK"};
  for (const char* name : kDelete) {
    ExpectRefused(DeleteRemoteFile(ws(), name), kRefuseCannotDelete, std::string("rm ") + name);
  }
  EXPECT_TRUE(PathExists(C("outlink"))) << "the link itself is not the workstation's to remove";
  // Fetching and storing through the same names.
  std::string got;
  for (const char* name : {"\\OUTLINK\\VICTIM.TXT", "..\\..\\outside\\victim.txt", "\\ETCLINK\\PASSWD",
                           "\\..\\..\\etc\\passwd"}) {
    ExpectRefused(link_.Fetch(name, &got), kRefuseFileNotFound, std::string("get ") + name);
    EXPECT_TRUE(got.empty());
  }
  for (const char* name : {"\\OUTLINK\\VICTIM.TXT", "..\\..\\outside\\NEW.TXT", "C:\\..\\NEW.TXT"}) {
    ExpectRefused(link_.Store(name, "overwritten?\n"), kRefuseCannotCreate, std::string("put ") + name);
  }
  // Names inside a tree that climb out of it: the one that stays inside the
  // drive is stored there, the others are refused.
  ASSERT_TRUE(link_.dir().WriteFile("local/payload", "payload\n"));
  for (const char* name : {"..\\..\\..\\ESCAPE.TXT", "\\..\\ESCAPE.TXT", "..\\..\\OUTLINK\\ESCAPE.TXT",
                           "..\\INSIDE.TXT"}) {
    SCOPED_TRACE(name);
    LocalNode file;
    file.path = link_.dir().Path("local/payload");
    file.wire_name = name;
    file.size = 8;
    LocalNode tree;
    tree.path = link_.dir().Path("local");
    tree.wire_name = "TREE";
    tree.is_dir = true;
    tree.children = {file};
    const WsResult r = StoreToRemote(ws(), tree, false, false);
    if (std::string(name) == "..\\INSIDE.TXT") {
      EXPECT_TRUE(r.ok()) << r.message;
    } else {
      ExpectRefused(r, kRefuseCannotCreate, "a tree entry");
    }
    RemoveTree(C("GAMES/TREE"));
  }
  std::string inside;
  EXPECT_TRUE(ReadWholeFile(C("GAMES/INSIDE.TXT"), &inside));
  EXPECT_EQ(inside, "payload\n");
  EXPECT_FALSE(PathExists(link_.drive() + "/../ESCAPE.TXT"));
  EXPECT_FALSE(PathExists(C("ESCAPE.TXT")));

  // Glimbrel is where it was and goes on serving.
  EXPECT_EQ(Cd("."), "C:\\GAMES");
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"DOOM.WAD", "INSIDE.TXT", "SAVES/"}));
}

}  // namespace
}  // namespace e2e
