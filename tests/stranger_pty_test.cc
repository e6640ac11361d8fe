// A pty that hangs up frees its number, and the next pty opened anywhere on
// the machine may get it: somebody else's terminal at the very path Glimbrel
// had. Glimbrel must never open it, lock it or change its modes.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 30000;

// A pty whose master the test holds; -1 and an empty path on failure.
struct TestPty {
  int master = -1;
  std::string path;

  TestPty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
      Close();
      return;
    }
    path = name;
  }
  ~TestPty() { Close(); }
  TestPty(const TestPty&) = delete;
  TestPty& operator=(const TestPty&) = delete;
  void Close() {
    if (master >= 0) close(master);
    master = -1;
  }
};

// Opens ptys until one gets |path| (just freed), as a stranger's terminal
// would; the others are let go again. Null when somebody else took it first.
std::unique_ptr<TestPty> StrangerAt(const std::string& path) {
  std::vector<std::unique_ptr<TestPty>> tried;
  for (int i = 0; i < 64; ++i) {
    auto pty = std::make_unique<TestPty>();
    if (pty->master < 0) break;
    if (pty->path == path) return pty;
    tried.push_back(std::move(pty));
  }
  return nullptr;
}

// The stranger's terminal as its owner left it: its modes as a new pty has
// them, and its owner can still lock it.
void ExpectUntouched(const TestPty& stranger) {
  termios fresh = {}, now = {};
  TestPty reference;
  ASSERT_EQ(tcgetattr(reference.master, &fresh), 0);
  ASSERT_EQ(tcgetattr(stranger.master, &now), 0);
  EXPECT_EQ(now.c_lflag, fresh.c_lflag) << "the stranger's terminal was reconfigured";
  EXPECT_EQ(now.c_iflag, fresh.c_iflag);
  EXPECT_EQ(now.c_oflag, fresh.c_oflag);
  const int fd = open(stranger.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << stranger.path << ": " << std::strerror(errno);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the stranger's terminal is locked by Glimbrel";
  close(fd);
}

std::unique_ptr<Process> StartGlimbrel(const std::string& device, const ScopedTempDir& dir) {
  std::string error;
  auto p = Process::Start({BuiltProgram("glimbrel"), "-v", "--com2=" + device,
                           "--drive=C:" + dir.path()},
                          SpawnOptions{}, &error);
  EXPECT_NE(p, nullptr) << error;
  if (p == nullptr) return p;
  EXPECT_NE(p->WaitForOutput("Press Return Key To Begin", kLimitMs), std::string::npos);
  EXPECT_TRUE(p->Send("\n"));
  EXPECT_NE(p->WaitForOutput("main(): Getting Communication Parameters...", kLimitMs),
            std::string::npos)
      << p->Output();
  return p;
}

// Glimbrel with --wait-for-device on |link|, not yet past any wait.
std::unique_ptr<Process> StartWaitingForDevice(const std::string& link, const ScopedTempDir& dir) {
  std::string error;
  auto p = Process::Start({BuiltProgram("glimbrel"), "-v", "--wait-for-device", "--com2=" + link,
                           "--drive=C:" + dir.path()},
                          SpawnOptions{}, &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

TEST(StrangerPtyTest, ABarePtyThatHungUpIsGoneForGoodAndItsNumberIsNeverTaken) {
  ScopedTempDir dir;
  auto device = std::make_unique<TestPty>();
  ASSERT_FALSE(device->path.empty());
  const std::string path = device->path;
  auto p = StartGlimbrel(path, dir);
  ASSERT_NE(p, nullptr);
  const size_t mark = p->OutputSize();
  device.reset();  // hung up: the number is free
  std::unique_ptr<TestPty> stranger = StrangerAt(path);
  // A reopen would come within half a second.
  usleep(1500000);
  if (stranger != nullptr) ExpectUntouched(*stranger);
  ASSERT_TRUE(p->Wait(kLimitMs)) << "still waiting for a pty that can never come back";
  p->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(p->exit_status(), 1);
  // The summary of the run once the device was open, then the reason.
  EXPECT_EQ(p->Errors(), "glimbrel: Glimbrel " GLIMBREL_VERSION " on " + path + " (COM2), drives C: " +
                             dir.path() + "\nglimbrel: " + path +
                             " (COM2) hung up and is gone for good: a pty never comes back under"
                             " its own name\n");
  EXPECT_NE(p->Output().find("SerialLine(): Device " + path +
                                 " Gone For Good, A Pty Never Comes Back",
                             mark),
            std::string::npos)
      << p->Output().substr(mark);
  if (stranger != nullptr) ExpectUntouched(*stranger);
}

TEST(StrangerPtyTest, OnATerminalTheScreenIsGivenBackBeforeTheEnd) {
  ScopedTempDir dir;
  auto device = std::make_unique<TestPty>();
  ASSERT_FALSE(device->path.empty());
  const std::string path = device->path;
  SpawnOptions spawn;
  spawn.on_pty = true;
  spawn.env = {"TERM=xterm"};
  std::string error;
  auto p = Process::Start({BuiltProgram("glimbrel"), "--com2=" + path, "--drive=C:" + dir.path()},
                          spawn, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_NE(p->WaitForOutput("Press Return Key To Begin", kLimitMs), std::string::npos);
  ASSERT_TRUE(p->Send("\r"));
  // The idle display runs.
  ASSERT_NE(p->WaitForOutput("IBM IBM IBM", kLimitMs), std::string::npos);
  const size_t mark = p->OutputSize();
  device.reset();
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 1);
  const size_t end = p->WaitForOutput("gone for good", kLimitMs, mark);
  ASSERT_NE(end, std::string::npos) << p->Output().substr(mark);
  // The user's own screen and cursor are back before the reason is shown.
  const std::string shown = p->Output();
  const size_t left = shown.rfind("\x1b[?1049l");
  ASSERT_NE(left, std::string::npos);
  EXPECT_LT(left, end);
  EXPECT_GT(left, mark);
  EXPECT_NE(shown.find("\x1b[?25h", mark), std::string::npos);
}

// Re-points |link| at |target| at once, as glimbrel-cable and udev do.
bool PointLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  unlink(fresh.c_str());
  return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

TEST(StrangerPtyTest, ALinkLeftNamingTheFreedNumberIsLeftAloneUntilItsOwnerRePointsIt) {
  ScopedTempDir dir;
  const std::string link = dir.Path("line");
  auto device = std::make_unique<TestPty>();
  ASSERT_FALSE(device->path.empty());
  const std::string path = device->path;
  ASSERT_TRUE(PointLink(link, path));
  auto p = StartGlimbrel(link, dir);
  ASSERT_NE(p, nullptr);
  const size_t mark = p->OutputSize();
  device.reset();
  std::unique_ptr<TestPty> stranger = StrangerAt(path);
  ASSERT_NE(p->WaitForOutput("SerialLine(): Device " + link + " Gone, Waiting For It", kLimitMs,
                             mark),
            std::string::npos)
      << p->Output().substr(mark);
  usleep(1500000);
  if (stranger != nullptr) {
    ExpectUntouched(*stranger);
    // Said once, not at every look.
    const std::string why = "SerialLine(): Device " + link +
                            " Is Not Ours Now (the link still names the pty that hung up), Left"
                            " Alone, Waiting For Ours";
    const std::string said = p->Output().substr(mark);
    const size_t first = said.find(why);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(why, first + 1), std::string::npos) << said;
  }
  EXPECT_TRUE(p->Running());

  // Its owner points the link at a new pty: that one is taken.
  TestPty back;
  ASSERT_FALSE(back.path.empty());
  ASSERT_TRUE(PointLink(link, back.path));
  ASSERT_NE(p->WaitForOutput("SerialLine(): Device " + link + " Back At 300 Baud", kLimitMs, mark),
            std::string::npos)
      << p->Output().substr(mark);
  termios modes = {};
  ASSERT_EQ(tcgetattr(back.master, &modes), 0);
  EXPECT_EQ(modes.c_lflag & (ICANON | ECHO), 0u) << "the new pty was not set up";
  if (stranger != nullptr) ExpectUntouched(*stranger);
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
}

// The emulator that made the link is gone and a stranger's pty got its
// number before Glimbrel starts: the link is waited for to be made again, and
// the stranger's terminal is never opened.
TEST(StrangerPtyTest, AStrangersPtyAtAnOldLinkBeforeTheStartIsNeverOpened) {
  ScopedTempDir dir;
  const std::string link = dir.Path("line");
  auto device = std::make_unique<TestPty>();
  ASSERT_FALSE(device->path.empty());
  const std::string path = device->path;
  ASSERT_TRUE(PointLink(link, path));
  // Later than the link by more than the coarse tick of the file times.
  usleep(50000);
  device.reset();
  std::unique_ptr<TestPty> stranger = StrangerAt(path);
  if (stranger == nullptr) GTEST_SKIP() << "another program took the freed number " << path << " first";

  auto p = StartWaitingForDevice(link, dir);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->WaitForErrors("glimbrel: " + link +
                                 " (COM2) names a pty made after it, somebody else's: waiting for "
                                 "the link to be made again\n",
                             kLimitMs),
            std::string::npos)
      << p->Errors();
  usleep(1500000);
  ExpectUntouched(*stranger);
  EXPECT_EQ(p->Output().find("Press Return Key To Begin"), std::string::npos) << p->Output();

  TestPty back;
  ASSERT_FALSE(back.path.empty());
  ASSERT_TRUE(PointLink(link, back.path));
  ASSERT_NE(p->WaitForOutput("Press Return Key To Begin", kLimitMs), std::string::npos)
      << p->Output() << p->Errors();
  ExpectUntouched(*stranger);
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
}

// What the link's owner may do to a link without pointing it anew: each
// changes the link's own times, none what it leads to.
struct LinkChange {
  const char* name;
  bool (*apply)(const std::string& link, const std::string& dir);
  bool wait_for_device;  // a link left dangling at start, else a hang-up
};

void PrintTo(const LinkChange& c, std::ostream* out) { *out << c.name; }

bool TouchLink(const std::string& link, const std::string&) {
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  return utimensat(AT_FDCWD, link.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0;
}
bool ChownLinkToItsOwner(const std::string& link, const std::string&) {
  return lchown(link.c_str(), getuid(), getgid()) == 0;
}
bool HardLinkTheLink(const std::string& link, const std::string& dir) {
  return linkat(AT_FDCWD, link.c_str(), AT_FDCWD, (dir + "/twin").c_str(), 0) == 0;
}

class StrangerPtyLinkChange : public testing::TestWithParam<LinkChange> {};

TEST_P(StrangerPtyLinkChange, ALinkTouchedButNotRePointedNeverHandsOverTheStrangersPty) {
  const LinkChange& c = GetParam();
  ScopedTempDir dir;
  const std::string link = dir.Path("line");
  auto device = std::make_unique<TestPty>();
  ASSERT_FALSE(device->path.empty());
  const std::string path = device->path;
  ASSERT_TRUE(PointLink(link, path));
  // The stranger's pty below comes later than the link by more than the
  // coarse tick of the kernel's file times, as it does outside a test.
  usleep(50000);

  std::unique_ptr<Process> p;
  if (c.wait_for_device) {
    // The emulator that made the link is gone: the link names a free number,
    // or already another program's new pty (tests run side by side). Either
    // way Glimbrel waits.
    device.reset();
    p = StartWaitingForDevice(link, dir);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->WaitForErrors(": waiting for", kLimitMs), std::string::npos) << p->Errors();
  } else {
    p = StartGlimbrel(link, dir);
    ASSERT_NE(p, nullptr);
    const size_t mark = p->OutputSize();
    device.reset();
    ASSERT_NE(
        p->WaitForOutput("SerialLine(): Device " + link + " Gone, Waiting For It", kLimitMs, mark),
        std::string::npos)
        << p->Output().substr(mark);
  }
  const size_t mark = p->OutputSize();
  std::unique_ptr<TestPty> stranger = StrangerAt(path);
  ASSERT_TRUE(c.apply(link, dir.path())) << std::strerror(errno);
  // A look comes every half second.
  usleep(1500000);
  if (stranger != nullptr) ExpectUntouched(*stranger);
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(p->Output().find(c.wait_for_device ? "Press Return Key To Begin" : "Back At", mark),
            std::string::npos)
      << p->Output().substr(mark);

  // Its owner points the link at a new pty: that one is taken.
  TestPty back;
  ASSERT_FALSE(back.path.empty());
  ASSERT_TRUE(PointLink(link, back.path));
  ASSERT_NE(
      p->WaitForOutput(c.wait_for_device ? "Press Return Key To Begin"
                                         : "SerialLine(): Device " + link + " Back At 300 Baud",
                       kLimitMs, mark),
      std::string::npos)
      << p->Output().substr(mark) << p->Errors();
  if (stranger != nullptr) ExpectUntouched(*stranger);
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StrangerPtyLinkChange,
    testing::Values(LinkChange{"TouchedAfterAHangUp", TouchLink, false},
                    LinkChange{"ChownedAfterAHangUp", ChownLinkToItsOwner, false},
                    LinkChange{"HardLinkedAfterAHangUp", HardLinkTheLink, false},
                    LinkChange{"TouchedWhileWaitingForTheDevice", TouchLink, true},
                    LinkChange{"ChownedWhileWaitingForTheDevice", ChownLinkToItsOwner, true},
                    LinkChange{"HardLinkedWhileWaitingForTheDevice", HardLinkTheLink, true}),
    [](const testing::TestParamInfo<LinkChange>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace e2e
