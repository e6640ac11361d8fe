#include "platform/device_identity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "testing/fake_device_facts.h"
#include "testing/scoped_temp_dir.h"

namespace {

constexpr uint32_t kUsbSerialMajor = 188;  // ttyUSB*
constexpr uint32_t kPtyMajor = 136;
constexpr uint32_t kTtySMajor = 4;

struct Adapter {
  const char* vendor;
  const char* product;
  const char* serial;  // "" where it has none
  const char* place;   // its USB port
  const char* driver;
};
constexpr Adapter kFtdiA = {"0403", "6001", "A50285BI", "1-1.2", "ftdi_sio"};
constexpr Adapter kFtdiB = {"0403", "6001", "FT9XK2LQ", "1-1.2", "ftdi_sio"};
constexpr Adapter kArduino = {"2341", "0043", "95530343", "1-1.2", "ch341-uart"};
constexpr Adapter kNoSerialHere = {"067b", "2303", "", "1-1.2", "pl2303"};
constexpr Adapter kNoSerialThere = {"067b", "2303", "", "1-1.4", "pl2303"};

std::string ByIdName(const Adapter& adapter) {
  return std::string("usb-") + adapter.vendor + "_" + adapter.serial + "-if00-port0";
}

// Plugs |adapter| in as /dev/ttyUSB|minor|, with its by-id link.
void Plug(FakeDeviceFacts& facts, const Adapter& adapter, uint32_t minor) {
  const std::string tty = "ttyUSB" + std::to_string(minor);
  const std::string usb = std::string("/sys/devices/pci0000:00/usb1/") + adapter.place;
  const std::string port = usb + "/" + adapter.place + ":1.0/" + tty;
  facts.AddNode("/dev/" + tty, kUsbSerialMajor, minor);
  facts.AddSysfsDevice(kUsbSerialMajor, minor, port, adapter.driver);
  facts.AddAttribute(usb + "/idVendor", adapter.vendor);
  facts.AddAttribute(usb + "/idProduct", adapter.product);
  if (adapter.serial[0] != '\0') {
    facts.AddAttribute(usb + "/serial", adapter.serial);
    facts.AddLink("/dev/serial/by-id/" + ByIdName(adapter), "/dev/" + tty);
  }
}

void Unplug(FakeDeviceFacts& facts, const Adapter& adapter, uint32_t minor) {
  facts.Remove("/dev/ttyUSB" + std::to_string(minor));
  facts.Remove("/dev/serial/by-id/" + ByIdName(adapter));
}

std::string ById(const Adapter& adapter) { return "/dev/serial/by-id/" + ByIdName(adapter); }

struct ReturnCase {
  const char* name;
  std::string path;  // as given to Glimbrel
  // The world when Glimbrel first opened the device, and after its hang-up.
  std::function<void(FakeDeviceFacts&)> first, after_hang_up;
  ReturnVerdict verdict;
};

void PrintTo(const ReturnCase& c, std::ostream* out) { *out << c.name; }

class ReturnTest : public testing::TestWithParam<ReturnCase> {};

TEST_P(ReturnTest, OnlyTheSameDeviceIsTakenBack) {
  const ReturnCase& c = GetParam();
  FakeDeviceFacts facts;
  c.first(facts);
  const DeviceIdentity first = LookAtDevice(facts, c.path);
  ASSERT_TRUE(first.present);
  c.after_hang_up(facts);
  const DeviceIdentity now = LookAtDevice(facts, c.path);
  std::string why;
  EXPECT_EQ(JudgeReturn(first, now, &why), c.verdict) << why;
  EXPECT_EQ(why.empty(), c.verdict != ReturnVerdict::kOther) << why;
}

void Nothing(FakeDeviceFacts&) {}

INSTANTIATE_TEST_SUITE_P(
    Identity, ReturnTest,
    testing::Values(
        ReturnCase{"SameAdapterBackAtItsName", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kFtdiA, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kFtdiA, 0);
                     Plug(f, kFtdiA, 0);
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"NothingThereYet", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kFtdiA, 0); },
                   [](FakeDeviceFacts& f) { Unplug(f, kFtdiA, 0); }, ReturnVerdict::kAbsent},
        ReturnCase{"AnotherKindOfAdapterAtItsName", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kFtdiA, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kFtdiA, 0);
                     Plug(f, kArduino, 0);
                   },
                   ReturnVerdict::kOther},
        ReturnCase{"TheSameModelWithAnotherSerialAtItsName", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kFtdiA, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kFtdiA, 0);
                     Plug(f, kFtdiB, 0);
                   },
                   ReturnVerdict::kOther},
        ReturnCase{"ItsByIdLinkFollowsItToANewName", ById(kFtdiA),
                   [](FakeDeviceFacts& f) { Plug(f, kFtdiA, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kFtdiA, 0);
                     Plug(f, kFtdiB, 0);  // took ttyUSB0 meanwhile
                     Plug(f, kFtdiA, 1);
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"ASerialLessAdapterOnItsOwnPort", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kNoSerialHere, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kNoSerialHere, 0);
                     Plug(f, kNoSerialHere, 0);
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"ASerialLessAdapterOfTheSameModelOnAnotherPort", "/dev/ttyUSB0",
                   [](FakeDeviceFacts& f) { Plug(f, kNoSerialHere, 0); },
                   [](FakeDeviceFacts& f) {
                     Unplug(f, kNoSerialHere, 0);
                     Plug(f, kNoSerialThere, 0);
                   },
                   ReturnVerdict::kOther},
        ReturnCase{"APortOnTheBoardStaysItself", "/dev/ttyS0",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/ttyS0", kTtySMajor, 64);
                     f.AddSysfsDevice(kTtySMajor, 64, "/sys/devices/pnp0/00:05/tty/ttyS0", "port");
                   },
                   Nothing, ReturnVerdict::kTake},
        ReturnCase{"AnotherDeviceNodeAtItsName", "/dev/ttyS0",
                   [](FakeDeviceFacts& f) { f.AddNode("/dev/ttyS0", kTtySMajor, 64); },
                   [](FakeDeviceFacts& f) { f.AddNode("/dev/ttyS0", kTtySMajor, 65); },
                   ReturnVerdict::kOther},
        ReturnCase{"ALinkRePointedToANewPty", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/9", kPtyMajor, 9);
                     f.AddLink("/home/u/end-a", "/dev/pts/9");
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"ALinkMadeAgainToAPtyOfTheSameNumber", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);  // our new pty got the number
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"AStrangersPtyAtTheNumberAnUnchangedLinkNames", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) { f.AddNode("/dev/pts/7", kPtyMajor, 7); },
                   ReturnVerdict::kOther},
        ReturnCase{"ALinkPointedAtAFreeNumberAStrangerGetsLater", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) {
                     f.AddLink("/home/u/end-a", "/dev/pts/9");
                     f.AddNode("/dev/pts/9", kPtyMajor, 9);
                   },
                   ReturnVerdict::kOther},
        ReturnCase{"WithoutBirthTimesAnUnchangedLinkNamesAStranger", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.keeps_birth_times = false;
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) { f.AddNode("/dev/pts/7", kPtyMajor, 7); },
                   ReturnVerdict::kOther},
        ReturnCase{"WithoutBirthTimesALinkMadeAnewIsTheOwnersChoice", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.keeps_birth_times = false;
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   ReturnVerdict::kTake},
        ReturnCase{"ALinkLeftAloneNamesAStrangersPty", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   Nothing, ReturnVerdict::kOther},
        ReturnCase{"ALinkFromAPtyToSomethingElse", "/home/u/end-a",
                   [](FakeDeviceFacts& f) {
                     f.AddNode("/dev/pts/7", kPtyMajor, 7);
                     f.AddLink("/home/u/end-a", "/dev/pts/7");
                   },
                   [](FakeDeviceFacts& f) {
                     Plug(f, kArduino, 0);
                     f.AddLink("/home/u/end-a", "/dev/ttyUSB0");
                   },
                   ReturnVerdict::kOther},
        ReturnCase{"ABarePtyNeverComesBack", "/dev/pts/7",
                   [](FakeDeviceFacts& f) { f.AddNode("/dev/pts/7", kPtyMajor, 7); },
                   Nothing,  // the number is given to the next pty opened
                   ReturnVerdict::kGoneForGood}),
    [](const testing::TestParamInfo<ReturnCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(DeviceIdentityTest, AnAdapterIsKnownByWhatTheKernelPublishes) {
  FakeDeviceFacts facts;
  Plug(facts, kFtdiA, 3);
  const DeviceIdentity id = LookAtDevice(facts, ById(kFtdiA));
  EXPECT_TRUE(id.present);
  EXPECT_TRUE(id.look.is_link);
  EXPECT_EQ(id.look.resolved, "/dev/ttyUSB3");
  EXPECT_EQ(id.look.major, kUsbSerialMajor);
  EXPECT_EQ(id.look.minor, 3u);
  EXPECT_EQ(id.driver, "ftdi_sio");
  EXPECT_TRUE(id.usb);
  EXPECT_EQ(id.usb_vendor, "0403");
  EXPECT_EQ(id.usb_product, "6001");
  EXPECT_EQ(id.usb_serial, "A50285BI");
  EXPECT_EQ(id.usb_place, "1-1.2");
  EXPECT_EQ(id.by_id, "usb-0403_A50285BI-if00-port0");
  EXPECT_FALSE(id.IsPty());
  EXPECT_TRUE(CanComeBack(id));
}

// A pty whose master the test holds, for the kernel's own facts.
struct KernelPty {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::string path;
  KernelPty() {
    char name[128];
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
        ptsname_r(master, name, sizeof name) == 0)
      path = name;
  }
  ~KernelPty() {
    if (master >= 0) close(master);
  }
};

// Makes |link| anew, naming |target|, as ln -sf does.
bool MakeLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

TEST(DeviceIdentityTest, ALinksOwnTimesNeverMakeTheNewerPtyItNamesOurs) {
  ScopedTempDir dir;
  const std::string link = dir.Path("line");
  KernelPty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_TRUE(MakeLink(link, pty.path));
  DeviceFacts::PathLook look;
  ASSERT_TRUE(LinuxDeviceFacts().LookAtPath(link, &look));
  if (look.link_born_ns == 0) GTEST_SKIP() << "the file system here keeps no birth times";
  EXPECT_TRUE(LinkChoseItsPty(look, nullptr)) << "a pty made before its link is the link's";

  // The pty changes after the link was made, as a stranger's pty that got
  // the number is newer than the link (each step past the coarse tick of
  // the kernel's file times); then every change the link's owner can make
  // to the link short of making it anew.
  auto past_a_tick = [] { usleep(50000); };
  past_a_tick();
  ASSERT_EQ(chmod(pty.path.c_str(), 0600), 0);
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const struct {
    const char* what;
    std::function<bool()> change;
  } changes[] = {
      {"nothing", [] { return true; }},
      {"touch -h",
       [&] { return utimensat(AT_FDCWD, link.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0; }},
      {"chown -h to its owner", [&] { return lchown(link.c_str(), getuid(), getgid()) == 0; }},
      {"a hard link to the link",
       [&] { return linkat(AT_FDCWD, link.c_str(), AT_FDCWD, dir.Path("twin").c_str(), 0) == 0; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    past_a_tick();
    ASSERT_TRUE(c.change()) << std::strerror(errno);
    ASSERT_TRUE(LinuxDeviceFacts().LookAtPath(link, &look));
    EXPECT_FALSE(LinkChoseItsPty(look, nullptr));
  }
  // Made anew, the link is its owner's choice again.
  past_a_tick();
  ASSERT_TRUE(MakeLink(link, pty.path));
  ASSERT_TRUE(LinuxDeviceFacts().LookAtPath(link, &look));
  EXPECT_TRUE(LinkChoseItsPty(look, nullptr));
}

TEST(DeviceIdentityTest, TheKernelsOwnFactsOfAPty) {
  // A real pty: no sysfs device, no driver, no USB; its number from stat.
  const DeviceIdentity id = LookAtDevice(LinuxDeviceFacts(), "/dev/ptmx");
  ASSERT_TRUE(id.present);
  EXPECT_TRUE(id.look.is_char_device);
  EXPECT_EQ(id.look.major, 5u);
  EXPECT_FALSE(id.usb);
  EXPECT_FALSE(LookAtDevice(LinuxDeviceFacts(), "/dev/ttyNONE-glimbrel").present);
}

}  // namespace
