// glimbrel --wait-for-device started before its device exists (an adapter
// not plugged in yet, an emulator's link not made yet): it says so once,
// waits without spinning, and serves once the device appears; a break ends
// the wait.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 30000;
constexpr char kWaiting[] = "is not there: waiting for it to appear";
constexpr char kPrompt[] = "Press Return Key To Begin";
constexpr char kBreakMessage[] = "Glimbrel: User Break Encountered... Quitting";

class WaitForDevice : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir(dir_.Path("drive").c_str(), 0755), 0); }

  // Glimbrel on |device|, which is not there yet; true once it said it waits.
  bool StartWaiting(const std::string& device) {
    SpawnOptions spawn;
    spawn.cwd = dir_.path();  // its console on pipes: the log as plain lines
    spawn.env = {"TERM=xterm", "TZ=UTC"};
    std::string error;
    glimbrel_ = Process::Start({BuiltProgram("glimbrel"), "-v", "--wait-for-device",
                                "--com2=" + device, "--drive=C:" + dir_.Path("drive")},
                               spawn, &error);
    EXPECT_NE(glimbrel_, nullptr) << error;
    if (glimbrel_ == nullptr) return false;
    const std::string line = "glimbrel: " + device + " (COM2) " + kWaiting + "\n";
    const bool said = glimbrel_->WaitForErrors(line, kLimitMs) != std::string::npos;
    EXPECT_TRUE(said) << glimbrel_->Errors();
    return said;
  }

  ScopedTempDir dir_;  // outlives the programs below
  std::unique_ptr<Process> glimbrel_;
};

TEST_F(WaitForDevice, WaitsQuietlyForTheLinkThenServesThroughIt) {
  ASSERT_TRUE(dir_.WriteFile("drive/HELLO.TXT", "hello\n"));
  const std::string device = dir_.Path("amiga");
  ASSERT_TRUE(StartWaiting(device));
  const double cpu = CpuSeconds(glimbrel_->pid());
  usleep(1500000);
  EXPECT_LT(CpuSeconds(glimbrel_->pid()) - cpu, 0.1) << "busy while the device is missing";
  EXPECT_EQ(glimbrel_->Output().find(kPrompt), std::string::npos) << glimbrel_->Output();

  std::string error;
  std::unique_ptr<Process> cable = Process::Start(
      {BuiltProgram("glimbrel-cable"), "--link-a=" + device, "--link-b=" + dir_.Path("ws")},
      SpawnOptions{}, &error);
  ASSERT_NE(cable, nullptr) << error;
  ASSERT_TRUE(WaitForPath(dir_.Path("ws"), kLimitMs));
  ASSERT_NE(glimbrel_->WaitForOutput(kPrompt, kLimitMs), std::string::npos)
      << glimbrel_->Output() << glimbrel_->Errors();
  ASSERT_TRUE(glimbrel_->Send("\r"));

  std::unique_ptr<Process> ws = Process::Start(
      {BuiltProgram("glimbrel-ws"), "--line=" + dir_.Path("ws"), "--timeout=1", "ls"},
      SpawnOptions{}, &error);
  ASSERT_NE(ws, nullptr) << error;
  ASSERT_TRUE(ws->Wait(kLimitMs)) << "glimbrel-ws did not end";
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 0) << ws->Errors();
  EXPECT_NE(ws->Output().find("HELLO.TXT"), std::string::npos) << ws->Output();
  // Said once, however long the wait.
  const std::string errors = glimbrel_->Errors();
  EXPECT_EQ(errors.find(kWaiting), errors.rfind(kWaiting)) << errors;

  ASSERT_TRUE(glimbrel_->Signal(SIGTERM));
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs));
  EXPECT_EQ(glimbrel_->exit_status(), 0);
  ASSERT_TRUE(cable->Signal(SIGTERM));
  EXPECT_TRUE(cable->Wait(kLimitMs));
}

struct BreakCase {
  const char* name;
  int signo;
  bool dangling_link;  // a link that names nothing yet, or no path at all
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class WaitForDeviceBreak : public WaitForDevice,
                           public testing::WithParamInterface<BreakCase> {};

TEST_P(WaitForDeviceBreak, EndsTheWaitWithTheBreakMessageAndStatus0) {
  const BreakCase& c = GetParam();
  const std::string device = dir_.Path("amiga");
  if (c.dangling_link) {
    ASSERT_EQ(symlink(dir_.Path("not-yet").c_str(), device.c_str()), 0);
  }
  ASSERT_TRUE(StartWaiting(device));
  ASSERT_TRUE(glimbrel_->Signal(c.signo));
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs)) << "the break did not end the wait";
  // What it wrote last may still be on its way from the pipe.
  ASSERT_TRUE(glimbrel_->WaitForOutputEnd(kLimitMs));
  EXPECT_EQ(glimbrel_->exit_status(), 0);
  EXPECT_NE(glimbrel_->Output().find(kBreakMessage), std::string::npos) << glimbrel_->Output();
  EXPECT_EQ(glimbrel_->Output().find(kPrompt), std::string::npos) << glimbrel_->Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, WaitForDeviceBreak,
                         testing::Values(BreakCase{"CtrlC", SIGINT, false},
                                         BreakCase{"Term", SIGTERM, true},
                                         BreakCase{"HangUp", SIGHUP, false}),
                         [](const testing::TestParamInfo<BreakCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace e2e
