// build/glimbrel-cable as a program: real ptys, real time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace e2e {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

speed_t SpeedCode(uint32_t baud) {
  switch (baud) {
    case 300: return B300;
    case 1200: return B1200;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
  }
}

// One end as a serial program opens it: raw 8N1 at |baud|.
class End {
 public:
  End(const std::string& path, uint32_t baud) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) SetBaud(baud);
  }
  ~End() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void SetBaud(uint32_t baud) {
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, SpeedCode(baud));
    cfsetospeed(&t, SpeedCode(baud));
    tcsetattr(fd_, TCSANOW, &t);
  }

  bool WriteAll(const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p = {fd_, POLLOUT, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
    }
    return true;
  }

  // Reads until |n| bytes came or nothing came for |quiet_ms|. |first_us|
  // and |last_us|, when given, get the times of the first and last reads.
  std::vector<uint8_t> Read(size_t n, int quiet_ms, int64_t* first_us = nullptr,
                            int64_t* last_us = nullptr) {
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    while (got.size() < n) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t r = read(fd_, buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) break;
      const int64_t now = NowUs();
      if (got.empty() && first_us != nullptr) *first_us = now;
      if (last_us != nullptr) *last_us = now;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class CableTest : public testing::Test {
 protected:
  void StartCable(const std::vector<std::string>& extra = {}) {
    std::string error;
    ASSERT_TRUE(cable_.Start(extra, &error)) << error;
  }
  Cable cable_;
};

TEST_F(CableTest, PrintsBothEndsAndLinksThem) {
  StartCable();
  const std::string out = cable_.process()->Output();
  EXPECT_NE(out.find("A " + cable_.DeviceOf('A') + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("B " + cable_.DeviceOf('B') + "\n"), std::string::npos) << out;
  EXPECT_NE(cable_.DeviceOf('A'), cable_.DeviceOf('B'));
}

TEST_F(CableTest, RelaysEveryByteValueInOrderBothWaysAtOnce) {
  StartCable();
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<uint8_t> there = BytePattern(256 * 20), back = BytePattern(256 * 20, 7);
  std::vector<uint8_t> got_there;
  std::thread reader([&] { got_there = b.Read(there.size(), 5000); });
  std::vector<uint8_t> got_back;
  std::thread reader_back([&] { got_back = a.Read(back.size(), 5000); });
  EXPECT_TRUE(a.WriteAll(there));
  EXPECT_TRUE(b.WriteAll(back));
  reader.join();
  reader_back.join();
  EXPECT_EQ(got_there, there);
  EXPECT_EQ(got_back, back);
  Cable::Counts counts[2];
  ASSERT_TRUE(cable_.Stats(counts));
  for (const Cable::Counts& c : counts) {
    EXPECT_EQ(c.taken, there.size());
    EXPECT_EQ(c.delivered, there.size());
    EXPECT_EQ(c.corrupted, 0u);
  }
}

// Time for |n| characters to follow the first one: never less than the line
// rate allows, and within 1% of it.
TEST_F(CableTest, HoldsTheLineRateOfTheEnds) {
  StartCable();
  struct Case {
    uint32_t baud;
    size_t bytes;  // about two seconds' worth
  };
  for (const Case& c : {Case{9600, 1920}, Case{115200, 23040}}) {
    SCOPED_TRACE(c.baud);
    End a(cable_.a(), c.baud), b(cable_.b(), c.baud);
    ASSERT_TRUE(a.ok() && b.ok());
    const double expected_s = static_cast<double>((c.bytes - 1) * 10) / c.baud;
    double best_s = 1e9, worst_s = 0;
    // A loaded machine may make one run late; a run is never early.
    for (int run = 0; run < 3; ++run) {
      const std::vector<uint8_t> data = BytePattern(c.bytes);
      int64_t first = 0, last = 0;
      std::vector<uint8_t> got;
      std::thread reader([&] { got = b.Read(data.size(), 5000, &first, &last); });
      ASSERT_TRUE(a.WriteAll(data));
      reader.join();
      ASSERT_EQ(got, data);
      const double took = static_cast<double>(last - first) / 1e6;
      best_s = std::min(best_s, took);
      worst_s = std::max(worst_s, took);
      if (took <= expected_s * 1.01) break;
    }
    std::printf("[ cable    ] %u baud: %.4f s for %zu characters (line rate %.4f s)\n",
                c.baud, best_s, c.bytes - 1, expected_s);
    // The first read may come a moment late, which shortens the span a
    // little: allow the reader's wake-up, not a faster line.
    EXPECT_GE(best_s, expected_s * 0.995);
    EXPECT_LE(best_s, expected_s * 1.01);
  }
}

TEST_F(CableTest, MismatchedSpeedsGarbleWhatArrives) {
  StartCable();
  End a(cable_.a(), 9600), b(cable_.b(), 19200);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::vector<uint8_t> data = BytePattern(200, 13);
  ASSERT_TRUE(a.WriteAll(data));
  const std::vector<uint8_t> got = b.Read(data.size() * 2, 1000);
  EXPECT_FALSE(got.empty());
  EXPECT_NE(got, data);
  size_t same = 0;
  for (size_t i = 0; i < std::min(got.size(), data.size()); ++i) same += got[i] == data[i];
  EXPECT_LT(same, data.size() / 10);
  // Back at the same speed, the line is clean again.
  b.SetBaud(9600);
  b.Read(1000, 200);  // whatever was still on its way
  ASSERT_TRUE(a.WriteAll(data));
  EXPECT_EQ(b.Read(data.size(), 3000), data);
}

TEST_F(CableTest, AboveTheHighestCleanSpeedBytesAreCorrupted) {
  StartCable({"--max-clean=38400", "--dirty-rate=0.2"});
  const std::vector<uint8_t> data = BytePattern(2000, 3);
  {
    End a(cable_.a(), 38400), b(cable_.b(), 38400);
    ASSERT_TRUE(a.WriteAll(data));
    EXPECT_EQ(b.Read(data.size(), 3000), data);
  }
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  ASSERT_TRUE(a.WriteAll(data));
  const std::vector<uint8_t> got = b.Read(data.size(), 3000);
  ASSERT_EQ(got.size(), data.size());  // corrupted, never lost
  size_t differing = 0;
  for (size_t i = 0; i < data.size(); ++i) differing += got[i] != data[i];
  EXPECT_GT(differing, 250u);
  EXPECT_LT(differing, 550u);
}

TEST_F(CableTest, NoiseCanBeTurnedOnAndOffWhileRunning) {
  StartCable();
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  const std::vector<uint8_t> data = BytePattern(2000, 5);
  ASSERT_TRUE(cable_.SetNoise(0.5));
  ASSERT_TRUE(a.WriteAll(data));
  std::vector<uint8_t> got = b.Read(data.size(), 3000);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_NE(got, data);
  ASSERT_TRUE(cable_.SetNoise(0));
  ASSERT_TRUE(a.WriteAll(data));
  EXPECT_EQ(b.Read(data.size(), 3000), data);
}

TEST_F(CableTest, LatencyDelaysEachDirection) {
  StartCable({"--latency-us=50000"});
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  for (int i = 0; i < 3; ++i) {
    const int64_t sent = NowUs();
    ASSERT_TRUE(a.WriteAll({'x'}));
    int64_t first = 0;
    ASSERT_EQ(b.Read(1, 3000, &first).size(), 1u);
    EXPECT_GE(first - sent, 50000);
    // Each time is taken before its write: one taken after it would count a
    // pause of this thread after the write as the cable's time.
    const int64_t back_sent = NowUs();
    ASSERT_TRUE(b.WriteAll({'y'}));
    ASSERT_EQ(a.Read(1, 3000, &first).size(), 1u);
    EXPECT_GE(first - back_sent, 50000);
  }
}

TEST_F(CableTest, AHungUpEndFailsItsProgramAndComesBackAtTheSamePath) {
  StartCable();
  End a(cable_.a(), 9600), b(cable_.b(), 9600);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(cable_.HangUp('A'));
  // What an unplugged adapter does to the program that held it open.
  pollfd p = {a.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  uint8_t byte;
  const ssize_t r = read(a.fd(), &byte, 1);
  EXPECT_TRUE(r == 0 || (r < 0 && errno == EIO)) << r;
  struct stat st;
  EXPECT_NE(stat(cable_.a().c_str(), &st), 0);
  // Sent towards the missing end: lost, as on an unplugged cable.
  ASSERT_TRUE(b.WriteAll({'l', 'o', 's', 't'}));
  usleep(100000);

  ASSERT_TRUE(cable_.Restore('A'));
  End again(cable_.a(), 9600);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.Read(10, 300).empty());
  ASSERT_TRUE(b.WriteAll({'o', 'k'}));
  EXPECT_EQ(again.Read(2, 3000), (std::vector<uint8_t>{'o', 'k'}));
  ASSERT_TRUE(again.WriteAll({'!'}));
  EXPECT_EQ(b.Read(1, 3000), std::vector<uint8_t>{'!'});
}

TEST_F(CableTest, SignalsHangUpEndAAndBringItBack) {
  StartCable();
  End b(cable_.b(), 9600);
  const size_t mark = cable_.process()->OutputSize();
  ASSERT_TRUE(cable_.process()->Signal(SIGUSR1));
  struct stat st;
  for (int i = 0; i < 500 && lstat(cable_.a().c_str(), &st) == 0; ++i) usleep(10000);
  EXPECT_NE(lstat(cable_.a().c_str(), &st), 0) << "end A is still there";
  ASSERT_TRUE(cable_.process()->Signal(SIGUSR2));
  ASSERT_NE(cable_.process()->WaitForOutput("A /", 10000, mark), std::string::npos);
  End a(cable_.a(), 9600);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a.WriteAll({'!'}));
  EXPECT_EQ(b.Read(1, 3000), std::vector<uint8_t>{'!'});
}

TEST_F(CableTest, AHungUpEndComesBackByItselfAfterTheSetTime) {
  StartCable({"--hangup-for-ms=300"});
  const size_t mark = cable_.process()->OutputSize();
  ASSERT_TRUE(cable_.HangUp('B'));
  ASSERT_NE(cable_.process()->WaitForOutput("B /", 10000, mark), std::string::npos);
  ASSERT_TRUE(WaitForPath(cable_.b(), 5000));
  End a(cable_.a(), 9600), b(cable_.b(), 9600);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.WriteAll({'b', 'a', 'c', 'k'}));
  EXPECT_EQ(b.Read(4, 3000), (std::vector<uint8_t>{'b', 'a', 'c', 'k'}));
}

// A program that does not read for a while holds up the sender (as the
// driver's buffers fill), and loses nothing.
TEST_F(CableTest, AReceiverThatFallsBehindLosesNothing) {
  StartCable();
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  const std::vector<uint8_t> data = BytePattern(30000, 11);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    usleep(1500000);
    got = b.Read(data.size(), 5000);
  });
  EXPECT_TRUE(a.WriteAll(data));
  reader.join();
  EXPECT_TRUE(got == data) << got.size() << " bytes came of " << data.size();
}

TEST_F(CableTest, AProgramMayCloseAndReopenItsEnd) {
  StartCable();
  End b(cable_.b(), 9600);
  for (int i = 0; i < 3; ++i) {
    End a(cable_.a(), 9600);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.WriteAll({static_cast<uint8_t>('0' + i)}));
    EXPECT_EQ(b.Read(1, 3000), std::vector<uint8_t>{static_cast<uint8_t>('0' + i)});
  }
}

TEST_F(CableTest, StopsCleanlyOnSigintAndSigterm) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    Cable cable;
    std::string error;
    ASSERT_TRUE(cable.Start({"--stats"}, &error)) << error;
    const std::string a = cable.a();
    ASSERT_TRUE(cable.process()->Signal(signo));
    ASSERT_TRUE(cable.process()->Wait(10000));
    EXPECT_EQ(cable.process()->exit_status(), 0);
    ASSERT_TRUE(cable.process()->WaitForOutputEnd(10000));
    struct stat st;
    EXPECT_NE(lstat(a.c_str(), &st), 0) << "the link stays behind";
    EXPECT_NE(cable.process()->Output().find("A->B: taken 0"), std::string::npos);
  }
}

TEST_F(CableTest, UsesLittleCpuIdleAndAtFullSpeed) {
  StartCable();
  const pid_t pid = cable_.process()->pid();
  End a(cable_.a(), 115200), b(cable_.b(), 115200);
  const double idle_start = CpuSeconds(pid);
  usleep(1000000);
  const double idle = CpuSeconds(pid) - idle_start;
  const std::vector<uint8_t> data = BytePattern(23040);
  const double busy_start = CpuSeconds(pid);
  const int64_t start = NowUs();
  std::vector<uint8_t> got;
  std::thread reader([&] { got = b.Read(data.size(), 5000); });
  ASSERT_TRUE(a.WriteAll(data));
  reader.join();
  const double wall = static_cast<double>(NowUs() - start) / 1e6;
  const double busy = CpuSeconds(pid) - busy_start;
  EXPECT_EQ(got, data);
  std::printf("[ cable    ] CPU: %.3f s in 1 s idle, %.3f s in %.2f s at 115200\n", idle,
              busy, wall);
  EXPECT_LE(idle, 0.05);
  // A generous bound (sanitizer builds are slower); a few per cent is usual.
  EXPECT_LT(busy / wall, 0.2);
}

}  // namespace
}  // namespace e2e
