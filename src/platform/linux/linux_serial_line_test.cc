#include "platform/linux/linux_serial_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/file_bytes.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The far end of a pty: the test holds the master, the line opens the slave.
struct Pty {
  int master = -1;
  std::string slave;

  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      ADD_FAILURE() << "no pty";
      return;
    }
    slave = ptsname(master);
  }
  ~Pty() { Close(); }
  void Close() {
    if (master >= 0) close(master);
    master = -1;
  }
  void Write(const Bytes& bytes) const {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads |n| bytes, giving up after a generous time.
  Bytes Read(size_t n) const {
    Bytes got;
    for (int waits = 0; got.size() < n && waits < 100; ++waits) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t r = read(master, chunk, std::min(sizeof chunk, n - got.size()));
      if (r > 0) got.insert(got.end(), chunk, chunk + r);
    }
    return got;
  }
  termios Settings() const {
    termios t{};
    tcgetattr(master, &t);  // a pty master reports its slave's settings
    return t;
  }
};

// Takes |n| bytes from |line| through its waits, giving up after a
// generous time.
Bytes ReadFromLine(LinuxSerialLine& line, size_t n) {
  Bytes got;
  for (int waits = 0; got.size() < n && waits < 100; ++waits) {
    if (line.WaitReadable(100000) != LineWaitResult::kReadable) continue;
    uint8_t byte;
    while (got.size() < n && line.ReadWaitingByte(&byte)) got.push_back(byte);
  }
  return got;
}

void ExpectRaw8N1(const termios& t, speed_t speed) {
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(cfgetospeed(&t), speed);
  EXPECT_EQ(cfgetispeed(&t), speed);
}

TEST(LinuxSerialLineTest, OpenFailuresSayWhichDeviceAndWhy) {
  ScopedTempDir temp("glimbrel-line");
  ASSERT_FALSE(temp.path().empty());
  const std::filesystem::path dir = temp.path();
  const std::string plain = (dir / "plain").string();
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    std::string device, port, error;
  } cases[] = {
      {"/dev/ttyNONE", "COM2", "cannot open /dev/ttyNONE (COM2): No such file or directory"},
      {plain, "COM1", "cannot open " + plain + " (COM1): not a serial device"},
      {dir.string(), "COM2", "cannot open " + dir.string() + " (COM2): Is a directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(LinuxSerialLine::Open(c.device, c.port, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(LinuxSerialLineTest, EveryByteValuePassesUnchangedBothWays) {
  Pty pty;
  // Leave the port as a terminal program would: cooked, echoing, 7 bits
  // stripped, CR/LF mapping, XON/XOFF.
  termios cooked = pty.Settings();
  cfmakeraw(&cooked);
  cooked.c_iflag |= ICRNL | ISTRIP | IXON | IXOFF | INLCR | PARMRK;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS | HUPCL;
  cfsetspeed(&cooked, B1200);
  ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &cooked), 0);

  std::string error;
  auto line = LinuxSerialLine::Open(pty.slave, "COM2", &error);
  ASSERT_NE(line, nullptr) << error;
  EXPECT_FALSE(line->low_latency());  // a pty has no such setting; it goes on
  ExpectRaw8N1(pty.Settings(), B300);

  pty.Write(BytePattern(256));
  EXPECT_EQ(ReadFromLine(*line, 256), BytePattern(256));
  line->Write(BytePattern(256).data(), 256);
  line->DrainOutput();
  EXPECT_EQ(pty.Read(256), BytePattern(256));
  uint8_t extra;
  EXPECT_FALSE(line->ReadWaitingByte(&extra));  // nothing echoed back

  EXPECT_TRUE(line->SetBaud(38400));
  ExpectRaw8N1(pty.Settings(), B38400);
  EXPECT_FALSE(line->SetBaud(12345));
  const termios after = pty.Settings();
  EXPECT_EQ(cfgetospeed(&after), B38400);
}

// Right after the driver was read empty a look does not ask it again; a
// byte that comes then must still be seen by the next wait at once, and by a
// look a moment later.
TEST(LinuxSerialLineTest, AByteComingJustAfterTheLastWasTakenIsNotMissed) {
  Pty pty;
  std::string error;
  auto line = LinuxSerialLine::Open(pty.slave, "COM2", &error);
  ASSERT_NE(line, nullptr) << error;
  pty.Write({'a', 'b'});
  EXPECT_EQ(ReadFromLine(*line, 2), (Bytes{'a', 'b'}));

  pty.Write({'c'});
  const double before = NowSeconds();
  ASSERT_EQ(line->WaitReadable(2000000), LineWaitResult::kReadable);
  EXPECT_LT(NowSeconds() - before, 1.0);
  uint8_t byte = 0;
  ASSERT_TRUE(line->ReadWaitingByte(&byte));
  EXPECT_EQ(byte, 'c');

  EXPECT_FALSE(line->ByteWaiting());
  pty.Write({'d'});
  // Looks only, no wait: the pty hands the byte over on its own time.
  bool seen = false;
  for (int looks = 0; looks < 2000 && !seen; ++looks) {
    const timespec moment{0, 1000000};
    nanosleep(&moment, nullptr);
    seen = line->ByteWaiting();
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(line->ReadWaitingByte(&byte));
  EXPECT_EQ(byte, 'd');
}

TEST(LinuxSerialLineTest, ASecondOpenIsRefusedAndTheFirstGoesOn) {
  Pty pty;
  std::string error;
  auto first = LinuxSerialLine::Open(pty.slave, "COM2", &error);
  ASSERT_NE(first, nullptr) << error;
  ASSERT_TRUE(first->SetBaud(9600));

  EXPECT_EQ(LinuxSerialLine::Open(pty.slave, "COM2", &error), nullptr);
  EXPECT_EQ(error, "cannot open " + pty.slave + " (COM2): the device is in use by another program");

  ExpectRaw8N1(pty.Settings(), B9600);
  pty.Write({'?', 0x00, 0xFF});
  EXPECT_EQ(ReadFromLine(*first, 3), (Bytes{'?', 0x00, 0xFF}));
  const uint8_t done = '!';
  first->Write(&done, 1);
  EXPECT_EQ(pty.Read(1), Bytes{'!'});
}

// The device goes away (as an unplugged adapter does) and comes back at the
// same path. The path is a link the test re-points, as a by-id link is.
class HangUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("glimbrel-hangup-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ttyUSB").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void PointAt(const Pty& pty) {
    const std::string fresh = path_ + ".new";
    std::filesystem::remove(fresh);
    std::filesystem::create_symlink(pty.slave, fresh);
    std::filesystem::rename(fresh, path_);  // at once, as udev does
  }

  std::filesystem::path dir_;
  std::string path_;
  std::vector<std::string> notices_;
};

TEST_F(HangUpTest, GoneClosesAtOnceWaitsQuietlyAndComesBackAtItsSpeed) {
  Pty first;
  PointAt(first);
  const int fds_before = OpenDescriptorCount();
  std::string error;
  auto line = LinuxSerialLine::Open(path_, "COM2", &error);
  ASSERT_NE(line, nullptr) << error;
  line->notice = [this](const char* text) { notices_.push_back(text); };
  ASSERT_TRUE(line->SetBaud(9600));
  first.Write({'a'});
  ASSERT_EQ(ReadFromLine(*line, 1), Bytes{'a'});

  // Unplugged: the far end closes and the path goes.
  first.Close();
  std::filesystem::remove(path_);
  EXPECT_EQ(line->WaitReadable(5000000), LineWaitResult::kGone);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0], "SerialLine(): Device " + path_ + " Gone, Waiting For It\n");
  // The descriptor was let go at once (the far end's went too).
  EXPECT_EQ(OpenDescriptorCount(), fds_before - 1);
  uint8_t byte = 0x5A;
  EXPECT_FALSE(line->ByteWaiting());
  EXPECT_FALSE(line->ReadWaitingByte(&byte));  // a failed read is never a byte
  EXPECT_EQ(byte, 0x5A);
  line->Write(&byte, 1);  // dropped, without harm
  line->DrainOutput();
  EXPECT_FALSE(line->SetBaud(19200));  // not set now, but remembered for the return

  // While gone, the waits look for the device at a modest pace, not in a
  // busy loop.
  const double cpu = ThreadCpuSeconds();
  const double began = NowSeconds();
  EXPECT_EQ(line->WaitReadable(1200000), LineWaitResult::kGone);
  EXPECT_GE(NowSeconds() - began, 1.1);
  EXPECT_LT(ThreadCpuSeconds() - cpu, 0.3);

  // Plugged in again at the same path.
  Pty second;
  PointAt(second);
  EXPECT_NE(line->WaitReadable(1500000), LineWaitResult::kGone);
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1], "SerialLine(): Device " + path_ + " Back At 19200 Baud\n");
  ExpectRaw8N1(second.Settings(), B19200);
  EXPECT_EQ(OpenDescriptorCount(), fds_before + 1);

  second.Write({'z', 0x0D, 0x11});
  EXPECT_EQ(ReadFromLine(*line, 3), (Bytes{'z', 0x0D, 0x11}));
  const uint8_t done = '!';
  line->Write(&done, 1);
  EXPECT_EQ(second.Read(1), Bytes{'!'});

  // A second hang-up is handled like the first.
  second.Close();
  std::filesystem::remove(path_);
  EXPECT_EQ(line->WaitReadable(5000000), LineWaitResult::kGone);
  EXPECT_EQ(notices_.size(), 3u);
  EXPECT_EQ(OpenDescriptorCount(), fds_before - 1);
}

// The kernel's facts, except that each look at |link| is followed at once by
// the link being pointed at |decoy|: the world changes between the look and
// the open, as under a link flipping as fast as it can.
class FlipAfterEachLook : public DeviceFacts {
 public:
  FlipAfterEachLook(std::string link, std::string decoy)
      : link_(std::move(link)), decoy_(std::move(decoy)) {}
  bool flipping = false;

  bool LookAtPath(const std::string& path, PathLook* look) const override {
    const bool found = LinuxDeviceFacts().LookAtPath(path, look);
    if (flipping && path == link_) {
      const std::string fresh = link_ + ".flip";
      unlink(fresh.c_str());
      if (symlink(decoy_.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link_.c_str()) != 0)
        ADD_FAILURE() << "cannot flip " << link_;
    }
    return found;
  }
  bool DeviceDirectory(uint32_t major, uint32_t minor, std::string* dir) const override {
    return LinuxDeviceFacts().DeviceDirectory(major, minor, dir);
  }
  bool ReadAttribute(const std::string& path, std::string* value) const override {
    return LinuxDeviceFacts().ReadAttribute(path, value);
  }
  bool LinkTargetName(const std::string& path, std::string* name) const override {
    return LinuxDeviceFacts().LinkTargetName(path, name);
  }
  std::vector<std::pair<std::string, std::string>> SerialByIdNames() const override {
    return LinuxDeviceFacts().SerialByIdNames();
  }

 private:
  std::string link_, decoy_;
};

TEST_F(HangUpTest, ALinkFlippedBetweenTheLookAndTheOpenNeverGetsTheOtherFileOpened) {
  // A private FIFO whose reader the test holds: once anything has opened it
  // for writing and let it go, the reader sees a hang-up.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto fifo_opened = [reader] {
    pollfd p{reader, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
  };
  ASSERT_FALSE(fifo_opened());

  FlipAfterEachLook facts(path_, fifo);
  Pty first;
  PointAt(first);
  facts.flipping = true;
  std::string error;
  // At start: the pty that was judged is what is opened.
  auto line = LinuxSerialLine::Open(path_, "COM2", &error, facts);
  ASSERT_NE(line, nullptr) << error;
  EXPECT_FALSE(fifo_opened()) << "the FIFO was opened at start";
  first.Write({'a'});
  ASSERT_EQ(ReadFromLine(*line, 1), Bytes{'a'});

  // After a hang-up: the new pty that was judged is what is taken back.
  first.Close();
  EXPECT_EQ(line->WaitReadable(5000000), LineWaitResult::kGone);
  facts.flipping = false;
  // A new pty, made past the coarse tick of the kernel's file times: one
  // that got the freed number within the tick the first was made in would
  // look like the pty that hung up.
  usleep(50000);
  Pty second;
  PointAt(second);
  facts.flipping = true;
  EXPECT_NE(line->WaitReadable(1500000), LineWaitResult::kGone);
  EXPECT_FALSE(fifo_opened()) << "the FIFO was opened on the way back";
  second.Write({'b'});
  EXPECT_EQ(ReadFromLine(*line, 1), Bytes{'b'});

  // The link names the FIFO itself now: it is looked at, never opened.
  second.Close();
  EXPECT_EQ(line->WaitReadable(5000000), LineWaitResult::kGone);
  EXPECT_EQ(line->WaitReadable(1500000), LineWaitResult::kGone);
  EXPECT_FALSE(fifo_opened()) << "the FIFO was opened while waiting";
  close(reader);
}

TEST(PermissionAdvice, NamesTheDevicesOwnGroupAndOwner) {
  struct Case {
    const char* owner;
    const char* group;
    mode_t mode;
    const char* advice;
  };
  const Case cases[] = {
      {"root", "dialout", S_IFCHR | 0660,
       "it belongs to root, group dialout: add your user to the dialout group: sudo usermod -aG "
       "dialout $USER, then log in again"},
      {"root", "uucp", S_IFCHR | 0660,
       "it belongs to root, group uucp: add your user to the uucp group: sudo usermod -aG uucp "
       "$USER, then log in again"},
      // A group that may only read, or root's own group, is no way in.
      {"alice", "tty", S_IFCHR | 0620, "it belongs to alice, group tty, and only alice may open it"},
      {"root", "root", S_IFCHR | 0660, "it belongs to root, group root, and only root may open it"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PermissionAdvice(c.owner, c.group, c.mode), c.advice) << c.owner << " " << c.group;
}

}  // namespace
