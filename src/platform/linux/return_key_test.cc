#include "platform/return_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/break_signal.h"

namespace {

class ReturnKeyTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Send(const char* text) { ASSERT_GT(write(fds_[1], text, std::strlen(text)), 0); }
  int fds_[2] = {-1, -1};
};

TEST_F(ReturnKeyTest, ALineOrTheEndOfInputCountsAsReturn) {
  Send("anything typed\n");
  WaitForReturnKey(fds_[0]);
  close(fds_[1]);
  fds_[1] = -1;
  WaitForReturnKey(fds_[0]);  // end of file
}

TEST_F(ReturnKeyTest, TextWithoutALineEndIsNotEnough) {
  Send("abc");
  Send("def\r");
  WaitForReturnKey(fds_[0]);
  char rest;
  fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  EXPECT_LT(read(fds_[0], &rest, 1), 0);  // both parts were taken
}

bool break_ran = false;

TEST_F(ReturnKeyTest, APendingBreakIsServicedWhileWaiting) {
  InstallBreakSignals();
  break_ran = false;
  SetBreakAction([] { break_ran = true; });
  raise(SIGINT);
  Send("\n");
  WaitForReturnKey(fds_[0]);
  EXPECT_TRUE(break_ran);
  EXPECT_FALSE(BreakPending());
  SetBreakAction(nullptr);
}

}  // namespace
