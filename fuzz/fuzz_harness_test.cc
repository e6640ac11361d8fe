#include "fuzz/fuzz_harness.h"
#include "testing/scoped_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace fs = std::filesystem;

// The confinement check is what makes a fuzz run's verdict on escapes worth
// anything: calls inside the drive pass, every way out aborts.
class ConfinedFileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = fs::canonical(temp_.path()).string();
    inside_ = root_ + "/drive";
    fs::create_directories(inside_ + "/sub");
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/secret") << "secret";
    std::ofstream(inside_ + "/file") << "file";
    fs::create_symlink(root_ + "/outside/secret", inside_ + "/link");
    fs::create_symlink("file", inside_ + "/near");
    ops_ = std::make_unique<ConfinedFileOps>(LinuxHostFileOps(),
                                             std::vector<std::string>{inside_});
    dir_ = open(inside_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override { close(dir_); }

  ScopedTempDir temp_{"glimbrel-confined"};
  std::string root_, inside_;
  std::unique_ptr<ConfinedFileOps> ops_;
  int dir_ = -1;
};

TEST_F(ConfinedFileOpsTest, CallsInsideTheDrivePass) {
  const int created = ops_->OpenAt(dir_, "new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(created, 0);
  EXPECT_EQ(ops_->Write(created, "x", 1), 1);
  EXPECT_EQ(ops_->Close(created), 0);
  EXPECT_TRUE(ops_->dirty);
  struct stat st;
  EXPECT_EQ(ops_->FstatAt(dir_, "link", &st, AT_SYMLINK_NOFOLLOW), 0);
  // A link whose target lies inside may be followed.
  EXPECT_EQ(ops_->FstatAt(dir_, "near", &st, 0), 0);
  // Not following a link that leads out is no escape: the call just fails.
  EXPECT_LT(ops_->OpenAt(dir_, "link", O_RDONLY | O_NOFOLLOW, 0), 0);
  const int sub = ops_->OpenAt(dir_, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  ASSERT_GE(sub, 0);
  // ".." from a subdirectory stays inside.
  const int back = ops_->OpenAt(sub, "..", O_RDONLY | O_DIRECTORY, 0);
  EXPECT_GE(back, 0);
  close(back);
  close(sub);
  EXPECT_EQ(ops_->RenameAt(dir_, "new", dir_, "renamed"), 0);
  std::vector<HostDirName> names;
  EXPECT_TRUE(ops_->ListDir(dir_, &names));
}

using ConfinedFileOpsDeathTest = ConfinedFileOpsTest;

TEST_F(ConfinedFileOpsDeathTest, EveryWayOutAborts) {
  struct stat st;
  const std::string secret = root_ + "/outside/secret";
  EXPECT_DEATH(ops_->OpenAt(dir_, "..", O_RDONLY | O_DIRECTORY, 0), "outside the drives");
  EXPECT_DEATH(ops_->OpenAt(AT_FDCWD, secret.c_str(), O_RDONLY, 0), "outside the drives");
  EXPECT_DEATH(ops_->OpenAt(dir_, "sub/../../outside/secret", O_RDONLY, 0),
               "outside the drives");
  EXPECT_DEATH(ops_->OpenAt(dir_, "link", O_RDONLY, 0), "outside the drives");
  EXPECT_DEATH(ops_->FstatAt(dir_, "link", &st, 0), "outside the drives");
  EXPECT_DEATH(ops_->MkdirAt(dir_, "../made", 0755), "outside the drives");
  EXPECT_DEATH(ops_->UnlinkAt(dir_, "../outside/secret", 0), "outside the drives");
  EXPECT_DEATH(ops_->RenameAt(dir_, "file", dir_, "../taken"), "outside the drives");
  const int outside = open((root_ + "/outside").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(outside, 0);
  std::vector<HostDirName> names;
  EXPECT_DEATH(ops_->ListDir(outside, &names), "outside the drives");
  EXPECT_DEATH(ops_->Fstat(outside, &st), "outside the drives");
  close(outside);
}

// The fuzz line: chunks arrive one a wait, an empty chunk lets a timed wait
// run out, and once the input is used up a wait without limit gets the
// closing bytes: the quit command, then zeros.
TEST(FuzzLineTest, ChunksArriveOneAWaitAndTheEndBringsTheQuitCommand) {
  const uint8_t input[] = {2, 'a', 'b', 0, 1, 'c'};
  FakeClock clock;
  FuzzLine line(&clock, input, sizeof input);
  uint8_t byte = 0;
  EXPECT_FALSE(line.ByteWaiting());  // nothing comes before a wait
  EXPECT_EQ(line.WaitReadable(1000), LineWaitResult::kReadable);
  EXPECT_TRUE(line.ReadWaitingByte(&byte));
  EXPECT_EQ(byte, 'a');
  EXPECT_TRUE(line.ReadWaitingByte(&byte));
  EXPECT_EQ(byte, 'b');
  const int64_t before = clock.NowMicros();
  EXPECT_EQ(line.WaitReadable(1000), LineWaitResult::kTimedOut);  // the empty chunk
  EXPECT_EQ(clock.NowMicros(), before + 1000);
  EXPECT_EQ(line.WaitReadable(-1), LineWaitResult::kReadable);
  EXPECT_TRUE(line.ReadWaitingByte(&byte));
  EXPECT_EQ(byte, 'c');
  EXPECT_TRUE(line.exhausted());
  EXPECT_EQ(line.WaitReadable(-1), LineWaitResult::kReadable);
  std::vector<uint8_t> got;
  while (line.ReadWaitingByte(&byte)) got.push_back(byte);
  ASSERT_EQ(got.size(), static_cast<size_t>(3 + kMaxBlock + 2));
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 3), (std::vector<uint8_t>{'?', 1, '1'}));
  EXPECT_EQ(std::count(got.begin() + 3, got.end(), 0), kMaxBlock + 2);
}

// After the end, timed waits run out a few times in a row, then the closing
// bytes come; a run that goes on waiting for ever is a hang and aborts.
TEST(FuzzLineTest, TimedWaitsAfterTheEndBringZerosAndAHangAborts) {
  const uint8_t input[] = {0};
  FakeClock clock;
  FuzzLine line(&clock, input, sizeof input);
  EXPECT_EQ(line.WaitReadable(10), LineWaitResult::kTimedOut);  // the empty chunk
  for (int i = 0; i < FuzzLine::kIdleWaitsAfterEnd; ++i) {
    EXPECT_EQ(line.WaitReadable(10), LineWaitResult::kTimedOut) << i;
  }
  EXPECT_EQ(line.WaitReadable(10), LineWaitResult::kReadable);
  EXPECT_EQ(line.PendingInput(), static_cast<size_t>(3 + kMaxBlock + 2));
  uint8_t byte = 0;
  EXPECT_TRUE(line.ReadWaitingByte(&byte));
  EXPECT_EQ(byte, '?');

  EXPECT_DEATH(
      {
        for (;;) {
          line.WaitReadable(10);
          while (line.ReadWaitingByte(&byte)) {
          }
        }
      },
      "keeps waiting after the input ended");
}

// A block chunk goes out with its sum (and the echo when asked); a chunk
// that claims more bytes than the input holds brings what there is.
TEST(FuzzLineTest, BlockChunksCarryTheirSum) {
  struct Case {
    std::vector<uint8_t> input;
    std::vector<uint8_t> line;
  } cases[] = {
      {{0x80, 3, 1, 2, 0xFF}, {1, 2, 0xFF, 0x01, 0x02}},
      {{0x81, 2, 'a', 'b'}, {'a', 'b', 0x00, 0xC3, 'Y'}},
      {{0x81, 1, '?'}, {'?'}},    // a one-byte block travels raw
      {{0x80, 9, 'x'}, {'x'}},    // cut short
      {{5, 'x'}, {'x'}},          // cut short
      {{0x80}, {}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    FuzzLine line(&clock, c.input.data(), c.input.size());
    std::vector<uint8_t> got;
    line.WaitReadable(0);
    uint8_t byte = 0;
    while (line.ReadWaitingByte(&byte)) got.push_back(byte);
    EXPECT_EQ(got, c.line);
  }
}
