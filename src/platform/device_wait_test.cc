#include "platform/device_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake_device_facts.h"

namespace {

constexpr char kById[] = "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";

// Waits for |path| in |facts|; |appear| makes the device appear before the
// pause numbered |appear_at| (0: before the first). The pauses taken, and
// how often the wait was told.
struct WaitSeen {
  std::vector<int64_t> pauses;
  int told = 0;
  bool told_stranger = false;
};
WaitSeen Wait(FakeDeviceFacts& facts, const std::string& path, size_t appear_at,
              const std::function<void()>& appear) {
  WaitSeen seen;
  WaitForDeviceAt(
      facts, path,
      [&](bool stranger) {
        ++seen.told;
        seen.told_stranger = stranger;
      },
      [&](int64_t us) {
        seen.pauses.push_back(us);
        if (seen.pauses.size() == appear_at) appear();
        // A wait that never ends fails the test instead of hanging it.
        if (seen.pauses.size() > 100) facts.AddNode(path, 1, 3);
      });
  return seen;
}

TEST(WaitForDeviceAt, ADevicePresentIsNotWaitedFor) {
  FakeDeviceFacts facts;
  facts.AddNode("/dev/ttyUSB0", 188, 0);
  facts.AddLink(kById, "/dev/ttyUSB0");
  const WaitSeen seen = Wait(facts, kById, 0, [] {});
  EXPECT_TRUE(seen.pauses.empty());
  EXPECT_EQ(seen.told, 0);
}

TEST(WaitForDeviceAt, AMissingPathOrADanglingLinkIsLookedForEveryHalfSecondAndToldOnce) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "no path");
    FakeDeviceFacts facts;
    if (dangling) facts.AddLink(kById, "/dev/ttyUSB0");
    const WaitSeen seen = Wait(facts, kById, 3, [&] {
      facts.AddNode("/dev/ttyUSB0", 188, 0);
      if (!dangling) facts.AddLink(kById, "/dev/ttyUSB0");
    });
    EXPECT_EQ(seen.pauses, std::vector<int64_t>(3, 500000));
    EXPECT_EQ(seen.told, 1);
  }
}

TEST(WaitForDeviceAt, AnOldLinkToAFreedPtyNumberIsTakenOnlyOnceItIsMadeAgain) {
  // The link named /dev/pts/9 when the wait began; a stranger's new pty then
  // gets number 9, and only later is the link made again for our own pty.
  FakeDeviceFacts facts;
  const std::string link = "/run/amiga/serial";
  facts.AddLink(link, "/dev/pts/9");
  WaitSeen seen = Wait(facts, link, 2, [&] { facts.AddNode("/dev/pts/9", 136, 9); });
  // The stranger's pty never ends the wait: only Wait's guard does, by
  // putting a device of another kind at the path after 100 pauses.
  EXPECT_GT(seen.pauses.size(), 100u);
  EXPECT_FALSE(seen.told_stranger);

  // The stranger's pty already there when the wait begins is not ours either.
  FakeDeviceFacts taken;
  taken.AddLink(link, "/dev/pts/9");
  taken.AddNode("/dev/pts/9", 136, 9);
  seen = Wait(taken, link, 2, [&] {
    taken.AddNode("/dev/pts/12", 136, 12);
    taken.AddLink(link, "/dev/pts/12");
  });
  EXPECT_EQ(seen.pauses.size(), 2u);
  EXPECT_EQ(seen.told, 1);
  EXPECT_TRUE(seen.told_stranger);

  FakeDeviceFacts remade;
  remade.AddLink(link, "/dev/pts/9");
  seen = Wait(remade, link, 2, [&] {
    remade.AddNode("/dev/pts/9", 136, 9);
    remade.AddNode("/dev/pts/12", 136, 12);
    remade.AddLink(link, "/dev/pts/12");
  });
  EXPECT_EQ(seen.pauses.size(), 2u);
  EXPECT_EQ(seen.told, 1);
}

TEST(WaitForDeviceAt, APtyNamedByItsOwnPathOrANetworkLineIsNeverWaitedFor) {
  EXPECT_FALSE(CanWaitForDeviceAt("/dev/pts/7"));
  EXPECT_FALSE(CanWaitForDeviceAt("tcp:localhost:1234"));
  EXPECT_FALSE(CanWaitForDeviceAt("rfc2217:[::1]:2217"));
  EXPECT_TRUE(CanWaitForDeviceAt("/tmp/amiga-serial"));
  EXPECT_TRUE(CanWaitForDeviceAt(kById));
  EXPECT_TRUE(CanWaitForDeviceAt("/dev/ttyUSB0"));
}

}  // namespace
