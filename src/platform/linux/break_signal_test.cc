#include "platform/break_signal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ran;

bool PipeReadable() {
  pollfd fd = {BreakSignalFd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

class BreakSignalTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallBreakSignals();
    ServicePendingBreak();  // nothing left over from other tests
    ran.clear();
    SetBreakAction([] { ran.push_back("break"); });
    SetWakeAction([] { ran.push_back("wake"); });
  }
  void TearDown() override {
    SetBreakAction(nullptr);
    SetWakeAction(nullptr);
  }
};

TEST_F(BreakSignalTest, EachBreakSignalWakesTheWaitsAndRunsTheBreakOnce) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ran.clear();
    raise(signal_number);
    raise(signal_number);
    EXPECT_TRUE(BreakPending());
    EXPECT_TRUE(PipeReadable());
    ServicePendingBreak();
    EXPECT_EQ(ran, std::vector<std::string>{"break"}) << signal_number;
    EXPECT_FALSE(BreakPending());
    // Drained: a wait that watches the pipe does not wake again and spin.
    EXPECT_FALSE(PipeReadable());
  }
}

TEST_F(BreakSignalTest, HangUpAndCtrlCStayIgnoredWhenStartedSo) {
  struct sigaction ours;
  sigaction(SIGHUP, nullptr, &ours);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  InstallBreakSignals();
  raise(SIGHUP);
  raise(SIGINT);
  EXPECT_FALSE(BreakPending());
  // SIGTERM is how a service is stopped: always a break.
  raise(SIGTERM);
  EXPECT_TRUE(BreakPending());
  ServicePendingBreak();
  sigaction(SIGHUP, &ours, nullptr);
  sigaction(SIGINT, &ours, nullptr);
}

TEST_F(BreakSignalTest, AWakeRunsTheWakeActionAndIsNoBreak) {
  WakeFromSignal();
  EXPECT_TRUE(PipeReadable());
  EXPECT_FALSE(BreakPending());
  ServicePendingBreak();
  EXPECT_EQ(ran, std::vector<std::string>{"wake"});
  EXPECT_FALSE(PipeReadable());
  // Nothing pending: nothing runs.
  ServicePendingBreak();
  EXPECT_EQ(ran.size(), 1u);
}

TEST_F(BreakSignalTest, ABreakComesBeforeAWake) {
  WakeFromSignal();
  raise(SIGTERM);
  ServicePendingBreak();
  // The break action ends the process in the program; where it returns, the
  // wake is served too (the pipe that would call for it is drained).
  EXPECT_EQ(ran, (std::vector<std::string>{"break", "wake"}));
}

TEST_F(BreakSignalTest, TheSharedWaitServesThePipeAndTellsWhatTheDescriptorShowed) {
  // Without a limit and without a descriptor, only the pipe ends the wait.
  WakeFromSignal();
  EXPECT_EQ(PollServingBreak(-1, 0, -1), 0);
  EXPECT_EQ(ran, std::vector<std::string>{"wake"});
  EXPECT_FALSE(PipeReadable());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(PollServingBreak(fds[0], POLLIN, 1000), 0);  // the time ran out
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  raise(SIGINT);
  // Both at once: the break is served, and what the descriptor showed told.
  EXPECT_EQ(PollServingBreak(fds[0], POLLIN, -1) & POLLIN, POLLIN);
  EXPECT_EQ(ran, (std::vector<std::string>{"wake", "break"}));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
