// A drive served with --drive-ro, through build/glimbrel over the virtual
// cable: the workstation lists it, moves around it and fetches from it,
// every change it tries there is refused with its byte and changes nothing,
// and the read-write drive beside it is written as before.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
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

void ExpectRefused(const WsResult& r, uint8_t byte, const std::string& what) {
  EXPECT_EQ(r.code, WsCode::kRefused) << what << ": " << r.message;
  EXPECT_EQ(r.message, RefusalMessage(byte)) << what;
}

TEST(ReadOnlyDrive, RefusesEveryChangeAndServesEverythingElse) {
  ScopedTempDir shared;
  ASSERT_TRUE(shared.WriteFile("Disk Images/workbench.adf", std::string(5000, 'w')));
  ASSERT_TRUE(shared.WriteFile("readme.txt", "read me\n"));
  ASSERT_EQ(mkdir(shared.Path("EMPTY").c_str(), 0755), 0);

  Link link;
  LinkOptions options;
  options.settings.timeout_seconds = 1;
  options.on_pty = false;  // the log as plain lines
  options.glimbrel_args = {"--drive-ro=R:" + shared.path()};
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  WsResult r = link.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << ShownSince(link.glimbrel());
  const auto before = Snapshot(shared.path());
  Workstation& ws = link.ws();

  std::string current;
  r = ChangeRemoteDirectory(ws, "R:\\", &current);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(current, "R:\\");
  std::vector<std::string> lines;
  r = ListRemoteDirectory(ws, &lines);
  ASSERT_TRUE(r.ok()) << r.message;
  std::map<std::string, ListingEntry> listed;
  for (const std::string& line : lines) {
    ListingEntry e;
    ASSERT_TRUE(ParseListingLine(line, &e)) << line;
    listed[e.name] = e;
  }
  ASSERT_EQ(listed.size(), 3u);
  ASSERT_EQ(listed.count("README.TXT"), 1u);
  EXPECT_EQ(listed["README.TXT"].attributes, "--RA");
  EXPECT_TRUE(listed["EMPTY"].is_dir);
  std::string images;  // the long name's short one
  for (const auto& [name, e] : listed)
    if (name.find('~') != std::string::npos) images = name;
  ASSERT_FALSE(images.empty());

  std::string got;
  r = link.Fetch("README.TXT", &got);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(got, "read me\n");
  r = ChangeRemoteDirectory(ws, images, &current);
  ASSERT_TRUE(r.ok()) << r.message;
  r = ListRemoteDirectory(ws, &lines);
  ASSERT_TRUE(r.ok()) << r.message;
  ListingEntry image;
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(ParseListingLine(lines[0], &image)) << lines[0];
  EXPECT_EQ(image.attributes, "--RA");
  r = link.Fetch(image.name, &got);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(got.size(), 5000u);
  r = ChangeRemoteDirectory(ws, "\\", &current);
  ASSERT_TRUE(r.ok()) << r.message;

  // Every change, one after the other: each refusal leaves the workstation
  // free to go on at once.
  ExpectRefused(MakeRemoteDirectory(ws, "NEW"), kRefuseCannotMakeDir, "mkdir");
  ExpectRefused(RemoveRemoteDirectory(ws, "EMPTY"), kRefuseCannotRemoveDir, "rmdir");
  ExpectRefused(DeleteRemoteFile(ws, "README.TXT"), kRefuseCannotDelete, "delete");
  ExpectRefused(link.Store("README.TXT", "replaced?\n"), kRefuseCannotCreate, "replace");
  ExpectRefused(link.Store("NEW.TXT", "new?\n"), kRefuseCannotCreate, "store");
  ASSERT_TRUE(link.dir().WriteFile("local/tree/inner.txt", "inner\n"));
  LocalNode tree;
  ASSERT_TRUE(ScanLocal(link.local() + "/tree", "TREE", true, &tree, &error)) << error;
  ExpectRefused(StoreToRemote(ws, tree, false, false), kRefuseCannotMakeDir, "store a tree");

  // From the read-write drive, by drive letter.
  r = ChangeRemoteDirectory(ws, "C:\\", &current);
  ASSERT_TRUE(r.ok()) << r.message;
  ExpectRefused(DeleteRemoteFile(ws, "R:\\README.TXT"), kRefuseCannotDelete, "delete R:");
  ExpectRefused(link.Store("R:\\NEW.TXT", "new?\n"), kRefuseCannotCreate, "store R:");
  tree.wire_name = "R:\\TREE";
  ExpectRefused(StoreToRemote(ws, tree, false, false), kRefuseCannotMakeDir, "tree R:");
  tree.wire_name = "TREE";
  ASSERT_EQ(tree.children.size(), 1u);
  tree.children[0].wire_name = "R:\\INNER.TXT";
  ExpectRefused(StoreToRemote(ws, tree, false, false), kRefuseCannotCreate, "tree entry R:");
  EXPECT_EQ(Snapshot(shared.path()), before);

  // The drive beside it is written as before.
  EXPECT_TRUE(fs::is_directory(link.drive() + "/TREE"));
  r = link.Store("OK.TXT", "stored\n");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(ReadWholeFile(link.drive() + "/OK.TXT", &got));
  EXPECT_EQ(got, "stored\n");
  r = MakeRemoteDirectory(ws, "NEWDIR");
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(fs::is_directory(link.drive() + "/NEWDIR"));

  const std::string log = ShownSince(link.glimbrel());
  EXPECT_NE(log.find("main(): Command Received: MakeDir...\nmain(): Failed\n"), std::string::npos);
  EXPECT_NE(log.find("ReceiveFileFromAmiga(): Can Not Create Receiving File\nmain(): Failed\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace e2e
