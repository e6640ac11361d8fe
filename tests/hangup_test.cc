// Glimbrel's device goes away (an unplugged USB adapter: the cable hangs up
// end A) and comes back at the same path; and a second Glimbrel on a device
// that is in use.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

bool HoldsDevice(pid_t pid, const std::string& device) {
  for (const std::string& fd : DescriptorTargets(pid)) {
    const size_t arrow = fd.find(" -> ");
    const std::string target = fd.substr(arrow + 4);
    if (target == device || target == device + " (deleted)") return true;
  }
  return false;
}

class HangupTest : public testing::Test {
 protected:
  void SetUp() override {
    LinkOptions options;
    options.settings.timeout_seconds = 1;
    options.settings.retries = 2;
    // Plain log lines: what Glimbrel says while the device is gone can be
    // told from a screen that repaints itself.
    options.on_pty = false;
    std::string error;
    ASSERT_TRUE(link_.Start(options, &error)) << error;
    const WsResult r = link_.Connect();
    ASSERT_TRUE(r.ok()) << r.message << "\n" << link_.glimbrel().Output();
    ASSERT_EQ(link_.ws().agreed_index, 9);
  }

  pid_t pid() { return link_.glimbrel().pid(); }

  // Hangs up Glimbrel's end and checks what Glimbrel does while it is gone:
  // says so, lets go of the device at once, and waits without spinning.
  void HangUpAndCheckIdle() {
    const std::string device = link_.cable().DeviceOf('A');
    const size_t mark = link_.glimbrel().OutputSize();
    ASSERT_TRUE(link_.cable().HangUp('A'));
    const std::string gone = "SerialLine(): Device " + link_.cable().a() + " Gone, Waiting For It";
    ASSERT_NE(link_.glimbrel().WaitForOutput(gone, 20000, mark), std::string::npos)
        << link_.glimbrel().Output().substr(mark);
    EXPECT_FALSE(HoldsDevice(pid(), device)) << "the gone device is still held open";
    const double cpu = CpuSeconds(pid());
    usleep(1000000);
    EXPECT_LT(CpuSeconds(pid()) - cpu, 0.1) << "busy while the device is gone";
    // End of file and EIO from the gone device are never taken as bytes.
    const std::string meanwhile = link_.glimbrel().Output().substr(mark);
    EXPECT_EQ(meanwhile.find("Command Received"), std::string::npos) << meanwhile;
    EXPECT_EQ(meanwhile.find("Synchronization Lost"), std::string::npos) << meanwhile;
  }

  void RestoreAndCheckBack() {
    const size_t mark = link_.glimbrel().OutputSize();
    ASSERT_TRUE(link_.cable().Restore('A'));
    const std::string back = "SerialLine(): Device " + link_.cable().a() + " Back At 115200 Baud";
    ASSERT_NE(link_.glimbrel().WaitForOutput(back, 20000, mark), std::string::npos)
        << link_.glimbrel().Output().substr(mark);
  }

  // Glimbrel serves as before: a listing and a file each way.
  void ExpectServing(const std::string& tag) {
    SCOPED_TRACE(tag);
    std::vector<std::string> lines;
    WsResult r = ListRemoteDirectory(link_.ws(), &lines);
    ASSERT_TRUE(r.ok()) << r.message;
    const std::string data = RandomBytes(3000, tag.size());
    r = link_.Store("BACK.DAT", data);
    ASSERT_TRUE(r.ok()) << r.message;
    std::string got;
    r = link_.Fetch("BACK.DAT", &got);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(got, data);
    std::string on_disk;
    ASSERT_TRUE(ReadWholeFile(link_.drive() + "/BACK.DAT", &on_disk));
    EXPECT_EQ(on_disk, data);
  }

  Link link_;
};

TEST_F(HangupTest, BetweenCommandsGlimbrelWaitsAndServesAgainAtTheSamePath) {
  ExpectServing("before");
  HangUpAndCheckIdle();
  RestoreAndCheckBack();
  EXPECT_TRUE(link_.glimbrel().Running());
  ExpectServing("after");
}

TEST_F(HangupTest, DuringAFetchTheCommandFailsAndTheNextOneIsServed) {
  const std::string big = RandomBytes(120000, 7);  // about ten seconds on the line
  ASSERT_TRUE(link_.dir().WriteFile("drive/BIG.DAT", big));
  const size_t mark = link_.glimbrel().OutputSize();
  WsResult fetched;
  std::string got;
  std::thread fetch([&] { fetched = link_.Fetch("BIG.DAT", &got); });
  // Cut the line once the data flow.
  ASSERT_NE(link_.glimbrel().WaitForOutput("main(): Command Received", 20000, mark),
            std::string::npos);
  usleep(1500000);
  HangUpAndCheckIdle();
  ASSERT_NE(link_.glimbrel().WaitForOutput("main(): Failed", 30000, mark), std::string::npos)
      << link_.glimbrel().Output().substr(mark);
  RestoreAndCheckBack();
  fetch.join();
  EXPECT_FALSE(fetched.ok()) << "a cut transfer reported success";
  EXPECT_TRUE(got.empty());
  ExpectServing("after the cut fetch");
}

TEST_F(HangupTest, DuringAStoreTheCommandFailsAndNoFileIsHarmed) {
  const std::string old_contents = "the file as it was\n";
  ASSERT_TRUE(link_.dir().WriteFile("drive/KEEP.DAT", old_contents));
  const size_t mark = link_.glimbrel().OutputSize();
  WsResult stored;
  std::thread store([&] { stored = link_.Store("KEEP.DAT", RandomBytes(120000, 9)); });
  ASSERT_NE(link_.glimbrel().WaitForOutput("main(): Command Received", 20000, mark),
            std::string::npos);
  usleep(1500000);
  HangUpAndCheckIdle();
  ASSERT_NE(link_.glimbrel().WaitForOutput("main(): Failed", 30000, mark), std::string::npos)
      << link_.glimbrel().Output().substr(mark);
  RestoreAndCheckBack();
  store.join();
  EXPECT_FALSE(stored.ok()) << "a cut transfer reported success";
  std::string on_disk;
  ASSERT_TRUE(ReadWholeFile(link_.drive() + "/KEEP.DAT", &on_disk));
  EXPECT_EQ(on_disk, old_contents) << "the old file was harmed by a cut transfer";
  ExpectServing("after the cut store");
}

TEST_F(HangupTest, SurvivesRepeatedHangUps) {
  const int kHangUps = 4;
  int survived = 0;
  for (int i = 0; i < kHangUps; ++i) {
    HangUpAndCheckIdle();
    RestoreAndCheckBack();
    ExpectServing("round " + std::to_string(i));
    if (HasFatalFailure()) break;
    ++survived;
  }
  std::printf("[ figures  ] hang-ups survived: %d of %d\n", survived, kHangUps);
  EXPECT_EQ(survived, kHangUps);
}

TEST_F(HangupTest, ASecondGlimbrelOnTheSameDeviceIsRefusedAndTheFirstGoesOn) {
  ScopedTempDir other;
  std::string error;
  auto second = Process::Start(
      {BuiltProgram("glimbrel"), "-v", "--com2=" + link_.cable().a(), "--drive=C:" + other.path()},
      SpawnOptions{}, &error);
  ASSERT_NE(second, nullptr) << error;
  ASSERT_TRUE(second->Wait(20000)) << "the second copy did not stop";
  ASSERT_TRUE(second->WaitForOutputEnd(5000));
  EXPECT_EQ(second->exit_status(), 1);
  const std::string said = second->Errors();
  EXPECT_EQ(said, "glimbrel: cannot open " + link_.cable().a() +
                      " (COM2): the device is in use by another program\n");
  EXPECT_EQ(second->Output(), "") << "the second copy touched the screen";
  EXPECT_TRUE(link_.glimbrel().Running());
  ExpectServing("with a second copy refused");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Before any workstation has spoken: Glimbrel waits in its set-up exchange.
TEST(HangupBeforeSetUpTest, GlimbrelWaitsForTheDeviceThenSetsUpTheLink) {
  Link link;
  LinkOptions options;
  options.settings.timeout_seconds = 1;
  std::string error;
  ASSERT_TRUE(link.Start(options, &error)) << error;
  const size_t mark = link.glimbrel().OutputSize();
  ASSERT_TRUE(link.cable().HangUp('A'));
  ASSERT_NE(link.glimbrel().WaitForOutput("Gone, Waiting For It", 20000, mark),
            std::string::npos)
      << link.glimbrel().Output().substr(mark);
  usleep(700000);
  ASSERT_TRUE(link.cable().Restore('A'));
  ASSERT_NE(link.glimbrel().WaitForOutput("Back At", 20000, mark), std::string::npos);
  const WsResult r = link.Connect();
  ASSERT_TRUE(r.ok()) << r.message << "\n" << link.glimbrel().Output().substr(mark);
  std::vector<std::string> lines;
  EXPECT_TRUE(ListRemoteDirectory(link.ws(), &lines).ok());
}

}  // namespace
}  // namespace e2e
