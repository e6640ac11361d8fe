#include "platform/linux/log_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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
  // The file's lines with their time stamps cut off; each stamp checked.
  std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      std::string text = line;
      EXPECT_TRUE(TextAfterStamp(line, &text)) << line;
      lines.push_back(text);
    }
    return lines;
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
  // Not yet in the file: the line has not ended.
  EXPECT_EQ(Lines(path_).size(), 2u);
  log->Append("DIR...\n");
  log->Append("main(): Done\n\n");
  EXPECT_EQ(Lines(path_),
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
  EXPECT_EQ(Lines(path_), (std::vector<std::string>{"two", "three"}));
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
