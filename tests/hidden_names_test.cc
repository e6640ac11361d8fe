// Names hidden with --hide, through build/glimbrel over the virtual cable:
// the workstation never sees them in a listing or a tree, reaches nothing
// by them or through a link, and every command on one is refused with the
// byte for a name that cannot be used, never with the one that says the
// name is taken.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"
#include "tests/support/tree_snapshot.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ListedNames(Workstation& ws) {
  std::vector<std::string> lines, names;
  WsResult r = ListRemoteDirectory(ws, &lines);
  EXPECT_TRUE(r.ok()) << r.message;
  for (const std::string& line : lines) {
    ListingEntry e;
    if (ParseListingLine(line, &e)) names.push_back(e.name);
  }
  return names;
}

TEST(HiddenNames, AreNeitherSeenNorReachedAndEveryCommandOnThemIsRefused) {
  Link link;
  LinkOptions options;
  options.settings.timeout_seconds = 1;
  options.on_pty = false;
  options.glimbrel_args = {"--hide=.git", "--hide=*.bak"};
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  const std::string drive = link.drive();
  ASSERT_TRUE(link.dir().WriteFile("drive/.git/config", "hidden config"));
  ASSERT_TRUE(link.dir().WriteFile("drive/OLD.BAK", "hidden backup"));
  ASSERT_TRUE(link.dir().WriteFile("drive/KEEP.TXT", "kept"));
  ASSERT_TRUE(link.dir().WriteFile("drive/TREE/OK.TXT", "ok"));
  ASSERT_TRUE(link.dir().WriteFile("drive/TREE/INNER.BAK", "hidden inner"));
  ASSERT_TRUE(link.dir().WriteFile("drive/TREE/.git/HEAD", "hidden head"));
  ASSERT_EQ(symlink(".git", (drive + "/TOGIT").c_str()), 0);
  ASSERT_EQ(symlink("../.git/config", (drive + "/TREE/CONFIG").c_str()), 0);
  WsResult r = link.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(link.glimbrel());
  Workstation& ws = link.ws();

  EXPECT_EQ(ListedNames(ws), (std::vector<std::string>{"KEEP.TXT", "TREE"}));
  // A tree comes without them.
  r = FetchFromRemote(ws, "TREE", link.local() + "/GOT", true);
  ASSERT_TRUE(r.ok()) << r.message;
  std::vector<std::string> got;
  for (const auto& entry : fs::recursive_directory_iterator(link.local() + "/GOT")) {
    got.push_back(fs::relative(entry.path(), link.local() + "/GOT").string());
  }
  EXPECT_EQ(got, std::vector<std::string>{"OK.TXT"});

  ASSERT_TRUE(link.dir().WriteFile("local/tree/inner.txt", "inner\n"));
  ASSERT_TRUE(link.dir().WriteFile("local/OLD.BAK", "replaced?\n"));
  auto store = [&](const std::string& local, const std::string& name, bool protect) {
    LocalNode node;
    std::string scan_error;
    if (!ScanLocal(link.local() + "/" + local, name, true, &node, &scan_error)) {
      return WsFail(WsCode::kLocal, scan_error);
    }
    return StoreToRemote(ws, node, false, protect);
  };
  struct Case {
    const char* what;
    std::function<WsResult()> command;
    uint8_t refusal;
  };
  std::string fetched, current;
  const Case cases[] = {
      {"fetch", [&] { return link.Fetch("OLD.BAK", &fetched); }, kRefuseFileNotFound},
      {"fetch in a hidden directory", [&] { return link.Fetch(".GIT\\CONFIG", &fetched); },
       kRefuseFileNotFound},
      {"fetch through a link", [&] { return link.Fetch("TOGIT\\CONFIG", &fetched); },
       kRefuseFileNotFound},
      {"fetch a link to a hidden file", [&] { return link.Fetch("TREE\\CONFIG", &fetched); },
       kRefuseFileNotFound},
      {"fetch a tree", [&] { return FetchFromRemote(ws, ".git", link.local() + "/G", true); },
       kRefuseFileNotFound},
      {"change directory", [&] { return ChangeRemoteDirectory(ws, ".GIT", &current); },
       kRefuseCannotEnterDir},
      {"make a directory", [&] { return MakeRemoteDirectory(ws, ".git"); },
       kRefuseCannotMakeDir},
      {"make a new hidden one", [&] { return MakeRemoteDirectory(ws, "NEW.BAK"); },
       kRefuseCannotMakeDir},
      {"remove a directory", [&] { return RemoveRemoteDirectory(ws, ".GIT"); },
       kRefuseCannotRemoveDir},
      {"delete", [&] { return DeleteRemoteFile(ws, "old.bak"); }, kRefuseCannotDelete},
      {"store over it", [&] { return store("OLD.BAK", "OLD.BAK", false); }, kRefuseCannotCreate},
      {"store over it, protected", [&] { return store("OLD.BAK", "OLD.BAK", true); },
       kRefuseCannotCreate},
      {"store a new hidden one", [&] { return store("OLD.BAK", "NEW.BAK", false); },
       kRefuseCannotCreate},
      {"store into a hidden directory", [&] { return store("OLD.BAK", ".git\\NEW.TXT", false); },
       kRefuseCannotCreate},
      {"store a tree", [&] { return store("tree", ".git", false); }, kRefuseCannotMakeDir},
  };
  const auto before = Snapshot(drive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = c.command();
    EXPECT_EQ(r.code, WsCode::kRefused) << r.message;
    EXPECT_EQ(r.refusal, c.refusal) << r.message;
  }
  EXPECT_EQ(Snapshot(drive), before);
  EXPECT_FALSE(fs::exists(link.local() + "/G"));
  r = ChangeRemoteDirectory(ws, "\\", &current);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(current, "C:\\");
  // What is not hidden changes as ever.
  r = link.Store("KEEP.TXT", "replaced");
  ASSERT_TRUE(r.ok()) << r.message;
  std::string data;
  EXPECT_TRUE(ReadWholeFile(drive + "/KEEP.TXT", &data));
  EXPECT_EQ(data, "replaced");
}

}  // namespace
}  // namespace e2e
