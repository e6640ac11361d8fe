// A break (SIGINT, SIGTERM, SIGHUP) while Glimbrel replaces a file: the run
// ends as a break always does, the old file stays as it was, and nothing of
// the new data is left beside it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 30000;
constexpr char kBreakMessage[] = "Glimbrel: User Break Encountered... Quitting";

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool HoldsTemporaryFile(const std::string& dir) {
  for (const std::string& name : NamesIn(dir))
    if (name.rfind(".glimbrel-tmp-", 0) == 0) return true;
  return false;
}

class BreakDuringStoreTest : public testing::TestWithParam<int> {};

TEST_P(BreakDuringStoreTest, TheOldFileStaysAndNoTemporaryFileIsLeft) {
  Link link;
  LinkOptions options;
  options.settings.timeout_seconds = 1;
  options.settings.retries = 1;
  options.on_pty = false;
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  WsResult r = link.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << link.glimbrel().Output();

  const std::string old_contents = "the file as it was\n";
  ASSERT_TRUE(link.dir().WriteFile("drive/KEEP.DAT", old_contents));
  const size_t mark = link.glimbrel().OutputSize();
  WsResult stored;
  // About ten seconds on the line: the break comes while the data flow.
  std::thread store([&] { stored = link.Store("KEEP.DAT", RandomBytes(120000, 5)); });
  const bool data_flow =
      link.glimbrel().WaitForOutput("File Length = 120000", kLimitMs, mark) != std::string::npos;
  // The replacement's temporary file is there from the name's answer on.
  const bool temp_made = data_flow && HoldsTemporaryFile(link.drive());
  ASSERT_TRUE(link.glimbrel().Signal(GetParam()));
  const bool ended = link.glimbrel().Wait(kLimitMs);
  store.join();
  ASSERT_TRUE(data_flow) << link.glimbrel().Output().substr(mark);
  EXPECT_TRUE(temp_made);
  ASSERT_TRUE(ended);
  EXPECT_EQ(link.glimbrel().exit_status(), 0);
  EXPECT_NE(link.glimbrel().WaitForOutput(kBreakMessage, kLimitMs, mark), std::string::npos);
  EXPECT_FALSE(stored.ok());
  EXPECT_EQ(NamesIn(link.drive()), std::vector<std::string>{"KEEP.DAT"});
  std::string on_disk;
  ASSERT_TRUE(ReadWholeFile(link.drive() + "/KEEP.DAT", &on_disk));
  EXPECT_EQ(on_disk, old_contents);
}

INSTANTIATE_TEST_SUITE_P(Signals, BreakDuringStoreTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param_info) {
                           return std::string(param_info.param == SIGINT    ? "Sigint"
                                              : param_info.param == SIGTERM ? "Sigterm"
                                                                      : "Sighup");
                         });

}  // namespace
}  // namespace e2e
