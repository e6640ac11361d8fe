#include "platform/linux/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/log_lines.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scoped_time_zone.h"

namespace {

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    path_ = dir_ + "/glimbrel.log";
  }
  ScopedTempDir temp_{"glimbrel-log-test"};
  std::string dir_, path_;
};

TEST_F(LogFileTest, LinesArriveInPiecesAndAreKeptWholeWithoutBlankOnes) {
  std::string error;
  std::unique_ptr<LogFile> log = LogFile::Open(path_, &error);
  ASSERT_NE(log, nullptr) << error;
  log->Append("Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n");
  log->Append("\nUsing Serial Port 2\n");
  log->Append("main(): Command Received: ");
  // In the file already, as far as it goes: the line is under way.
  EXPECT_EQ(LogLines(path_).size(), 3u);
  EXPECT_EQ(LogLines(path_).back(), "main(): Command Received: ");
  log->Append("DIR...\n");
  log->Append("main(): Done\n\n");
  EXPECT_EQ(LogLines(path_),
            (std::vector<std::string>{"Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)",
                                      "Using Serial Port 2", "main(): Command Received: DIR...",
                                      "main(): Done"}));
}

TEST_F(LogFileTest, AppendsToWhatIsThereAndFollowsARotation) {
  {
    std::ofstream before(path_);
    before << "earlier run\n";
  }
  std::string error;
  std::unique_ptr<LogFile> log = LogFile::Open(path_, &error);
  ASSERT_NE(log, nullptr) << error;
  log->Append("one\n");
  // logrotate's default: the file is renamed, the next line makes a new one.
  ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  log->Append("two\n");
  // copytruncate: the same file, emptied.
  ASSERT_EQ(truncate((path_ + ".1").c_str(), 0), 0);
  log->Append("three\n");
  std::ifstream old_file(path_ + ".1");
  std::stringstream old_text;
  old_text << old_file.rdbuf();
  EXPECT_EQ(old_text.str(), "");
  EXPECT_EQ(LogLines(path_), (std::vector<std::string>{"two", "three"}));
}

// A wall clock that a test moves.
struct TestClock {
  timespec now = {1'800'000'000, 0};
  std::function<timespec()> Reader() {
    return [this] { return now; };
  }
};

TEST_F(LogFileTest, RepeatedLinesAreWrittenOnceThenCountedKeepingTheOrder) {
  TestClock clock;
  std::string error;
  std::unique_ptr<LogFile> log = LogFile::Open(path_, &error, clock.Reader());
  ASSERT_NE(log, nullptr) << error;
  log->Append("main(): Connection Established\n");
  for (int i = 0; i < 5; ++i) {
    log->Append("EstablishConnection(): Synchronization Lost\n");
    clock.now.tv_sec += 2;
  }
  log->Append("EstablishConnection(): Link Availability Checked\n");
  log->Append("EstablishConnection(): Synchronization Lost\n");
  log->Append("EstablishConnection(): Synchronization Lost\n");
  // Pieces of one line count as the line.
  log->Append("main(): Command Received: ");
  log->Append("DIR...\n");
  log->Append("main(): Command Received: ");
  log->Append("DIR...\n");
  log->Append("main(): Done\n\n");
  EXPECT_EQ(LogLines(path_), (std::vector<std::string>{
                                 "main(): Connection Established",
                                 "EstablishConnection(): Synchronization Lost",
                                 "... 4 more times in 8 s",
                                 "EstablishConnection(): Link Availability Checked",
                                 "EstablishConnection(): Synchronization Lost",
                                 "... 1 more time in 0 s",
                                 "main(): Command Received: DIR...",
                                 "... 1 more time in 0 s",
                                 "main(): Done",
                             }));
}

TEST_F(LogFileTest, AFloodIsCountedAtLeastOnceAMinuteAndAtTheEnd) {
  TestClock clock;
  std::string error;
  std::unique_ptr<LogFile> log = LogFile::Open(path_, &error, clock.Reader());
  ASSERT_NE(log, nullptr) << error;
  // Ten lines a second for 130 s.
  for (int i = 0; i < 1300; ++i) {
    log->Append("EstablishConnection(): Synchronization Lost\n");
    clock.now.tv_nsec += 100'000'000;
    if (clock.now.tv_nsec >= 1'000'000'000) {
      clock.now.tv_nsec -= 1'000'000'000;
      ++clock.now.tv_sec;
    }
  }
  EXPECT_EQ(LogLines(path_), (std::vector<std::string>{
                                 "EstablishConnection(): Synchronization Lost",
                                 "... 600 more times in 60 s",
                                 "... 600 more times in 60 s",
                             }));
  log.reset();
  EXPECT_EQ(LogLines(path_).back(), "... 99 more times in 9 s");
}

TEST_F(LogFileTest, ALineUnderWayIsInTheFileAndOurLinesNeverJoinIt) {
  TestClock clock;
  std::string error;
  std::unique_ptr<LogFile> log = LogFile::Open(path_, &error, clock.Reader());
  ASSERT_NE(log, nullptr) << error;
  log->Append("Press Return Key To Begin:");
  log->Append("\n");
  log->Append("main(): Getting Communication Parameters...");
  // Waiting for the workstation: the file says so already.
  EXPECT_EQ(LogLines(path_).back(), "main(): Getting Communication Parameters...");
  log->Append(" Failed\n");
  log->Append("main(): Getting Communication Parameters...");
  log->AppendLine("glimbrel: a line of our own");
  log->Append(" Done\n");
  log->AppendLine("glimbrel: line speed 115200 baud (speed index 9), BIOS serial services");
  log->AppendLine("glimbrel: line speed 115200 baud (speed index 9), BIOS serial services");
  log->Append("main(): Connection Established\n");
  EXPECT_EQ(LogLines(path_), (std::vector<std::string>{
                                 "Press Return Key To Begin:",
                                 "main(): Getting Communication Parameters... Failed",
                                 "glimbrel: a line of our own",
                                 "main(): Getting Communication Parameters... Done",
                                 "glimbrel: line speed 115200 baud (speed index 9), BIOS serial services",
                                 "... 1 more time in 0 s",
                                 "main(): Connection Established",
                             }));
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  std::string error;
  EXPECT_EQ(LogFile::Open(dir_ + "/sub/glimbrel.log", &error), nullptr);
  EXPECT_EQ(error, "cannot open log file " + dir_ + "/sub/glimbrel.log: No such file or directory");
}

TEST(LocalTimeStamp, IsLocalTimeWithMillisecondsAndTheOffset) {
  struct Case {
    const char* zone;
    const char* stamp;
  };
  const timespec when = {UtcTime(2026, 12, 21, 6, 20, 5), 7'900'000};
  for (const Case& c : {Case{"UTC", "2026-12-21T06:20:05.007+00:00"},
                        Case{"CET-1", "2026-12-21T07:20:05.007+01:00"},
                        Case{"NST3:30", "2026-12-21T02:50:05.007-03:30"}}) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(LocalTimeStamp(when), c.stamp) << c.zone;
  }
}

}  // namespace
