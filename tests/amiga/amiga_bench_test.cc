// The emulator bench itself: the ROM's boot log on the line, and our
// serial.device at several speeds against a peer on the PC's end.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/amiga_bench.h"

namespace e2e {
namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 300: return B300;
    case 9600: return B9600;
    case 38400: return B38400;
    default: return B115200;
  }
}

// The PC's end of the cable, raw 8N1 at a speed.
class PcEnd {
 public:
  ~PcEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const std::string& path, int baud) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0 && SetSpeed(baud);
  }
  bool SetSpeed(int baud) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, SpeedOf(baud));
    cfsetospeed(&t, SpeedOf(baud));
    return tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  // Reads what comes for |ms|, or until |until| (when given) has come.
  std::string Read(int64_t ms, const std::string& until = "") {
    const int64_t deadline = NowMs() + ms;
    while (NowMs() < deadline && (until.empty() || got_.find(until) == std::string::npos)) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) got_.append(buffer, static_cast<size_t>(n));
      }
    }
    return got_;
  }
  // Drops what was read up to and including |text|; false when not there.
  bool Consume(const std::string& text) {
    const size_t at = got_.find(text);
    if (at == std::string::npos) return false;
    got_.erase(0, at + text.size());
    return true;
  }
  bool Write(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

// Shows what SerialBench has reported so far when the test fails.
class ReportOnFailure {
 public:
  explicit ReportOnFailure(const AmigaBench& bench) : bench_(bench) {}
  ~ReportOnFailure() {
    std::string report;
    if (::testing::Test::HasFailure() && ReadWholeFile(bench_.DiskPath("bench.txt"), &report))
      std::printf("SerialBench's report:\n%s", report.c_str());
  }

 private:
  const AmigaBench& bench_;
};

class AmigaBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = AmigaBenchMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

// The ROM writes its own log on the serial port at 115200 baud before the
// disk's Startup-Sequence runs: whatever waits on the PC's end sees it first.
TEST_F(AmigaBenchTest, RomBootLogComesOnTheLineBeforeTheStartupSequenceRuns) {
  AmigaBench bench;
  std::string error;
  ASSERT_TRUE(bench.WriteFile("S/Startup-Sequence", "Echo >SYS:booted \"booted\"\n"));
  ASSERT_TRUE(bench.StartCable({}, &error)) << error;
  PcEnd pc;
  ASSERT_TRUE(pc.Open(bench.cable().b(), 115200));
  const int64_t start = NowMs();
  ASSERT_TRUE(bench.StartEmulator(&error)) << error;
  ASSERT_TRUE(bench.WaitForFile("booted", 60000)) << bench.EmulatorLog();
  const int64_t boot_ms = NowMs() - start;
  const std::string log = pc.Read(1000);
  EXPECT_TRUE(bench.StopEmulator());
  std::printf("boot to the Startup-Sequence: %lld ms, boot log %zu bytes\n",
              static_cast<long long>(boot_ms), log.size());
  EXPECT_EQ(log.substr(0, 7), "[reset]");
  EXPECT_GT(log.size(), 8000u);
  EXPECT_LT(log.size(), 16000u);
  EXPECT_NE(log.find("ROM Type: AROS"), std::string::npos);
  for (unsigned char c : log) ASSERT_TRUE(c >= 32 || c == '\r' || c == '\n') << int(c);
  std::string booted;
  ASSERT_TRUE(ReadWholeFile(bench.DiskPath("booted"), &booted));
  EXPECT_EQ(booted, "booted\n");
}

// SerialBench (amiga/bench) opens serial.device and, at each speed, says
// "AT <speed>", waits for the start byte 02, reads the pattern in two reads,
// clears the 16 bytes after it and echoes the pattern back.
TEST_F(AmigaBenchTest, SerialDeviceCarriesBytesBothWaysAtEachSpeed) {
  struct Round {
    int baud;
    size_t count;
  } rounds[] = {{9600, 1024}, {300, 64}, {115200, 4096}};
  AmigaBench bench;
  ReportOnFailure report_on_failure(bench);
  std::string error;
  ASSERT_TRUE(bench.Install("C/SerialBench", AmigaProgram("bench/SerialBench")));
  ASSERT_TRUE(bench.WriteFile("S/Startup-Sequence",
                              "SerialBench >SYS:bench.txt 9600:1024 300:64 115200:4096\n"
                              "Echo >SYS:done \"done\"\n"));
  ASSERT_TRUE(bench.StartCable({}, &error)) << error;
  PcEnd pc;
  ASSERT_TRUE(pc.Open(bench.cable().b(), 115200));
  ASSERT_TRUE(bench.StartEmulator(&error)) << error;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.baud);
    ASSERT_TRUE(pc.SetSpeed(round.baud));
    const std::string at = "AT " + std::to_string(round.baud) + "\r\n";
    pc.Read(60000, at);
    ASSERT_TRUE(pc.Consume(at)) << bench.EmulatorLog();
    std::string pattern;
    for (size_t i = 0; i < round.count; ++i) pattern += static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(pc.Write("\x02" + pattern + std::string(16, 'J')));
    const std::string done = "\r\nDONE " + std::to_string(round.baud) + "\r\n";
    pc.Read(120000, done);
    ASSERT_TRUE(pc.Consume("ECHO:")) << pc.got().size() << " bytes came";
    ASSERT_GE(pc.got().size(), round.count + done.size());
    EXPECT_EQ(pc.got().substr(0, round.count), pattern);
    EXPECT_EQ(pc.got().substr(round.count, done.size()), done);
    pc.Consume(done);
  }
  ASSERT_TRUE(bench.WaitForFile("done", 60000)) << bench.EmulatorLog();
  std::string report;
  ASSERT_TRUE(ReadWholeFile(bench.DiskPath("bench.txt"), &report));
  for (const Round& round : rounds) {
    const std::string b = std::to_string(round.baud);
    const std::string rest = std::to_string(round.count - round.count / 2);
    for (const std::string& line :
         {b + " setparams=0", b + " start=2", b + " first=" + std::to_string(round.count / 2),
          b + " overrun=0", b + " second=" + rest, b + " cleared=0"})
      EXPECT_NE(report.find(line + "\n"), std::string::npos) << line << "\n" << report;
  }
  EXPECT_NE(report.find("0 aborted=-2\n"), std::string::npos) << report;
  EXPECT_NE(report.find("0 rc=0\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace e2e
