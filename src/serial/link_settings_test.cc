#include "serial/link_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "testing/fake_console.h"
#include "testing/fake_log_sink.h"

namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = Platform;
    saved_verbose_ = LinkSettings.verbose;
    Platform.console = &console_;
    Platform.log = &log_;
    LinkSettings.verbose = 1;
  }
  void TearDown() override {
    Platform = saved_;
    LinkSettings.verbose = saved_verbose_;
  }
  FakeConsole console_;
  FakeLogSink log_;
  PlatformServices saved_;
  uint16_t saved_verbose_ = 0;
};

TEST_F(LogTest, ANameFromTheLineIsShownTheSameSafeWayOnTheScreenAndInTheFile) {
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case cases[] = {
      {"NOTES.TXT", "NOTES.TXT"},
      // A line end would start a forged line; a carriage return would
      // overwrite the real one.
      {"A\nmain(): Done", "A?main(): Done"},
      {"A\r\nB", "A??B"},
      {"\rmain(): Quiting", "?main(): Quiting"},
      // Escape sequences, C1 controls (0x9B is CSI) and DEL act on a terminal.
      {"\x1b]0;owned\x07X", "?]0;owned?X"},
      {"\x1b[2JX", "?[2JX"},
      {"\x9b" "2J\x7f\t", "?2J??"},
      // Other bytes of the Amiga's character set stay as they are.
      {"K\xe4se.TXT", "K\xe4se.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    console_.output.clear();
    log_.text.clear();
    Log("SendToAmiga(): Name = '%s'\n", c.name);
    const std::string line = std::string("SendToAmiga(): Name = '") + c.shown + "'\n";
    EXPECT_EQ(console_.output, line);
    EXPECT_EQ(log_.text, line);
  }
}

TEST_F(LogTest, TheLineEndsOfTheProgramsOwnTextsStay) {
  Log("main(): Failed\n\n");
  Log("main(): Getting Communication Parameters...");
  Log(" Done\n");
  EXPECT_EQ(log_.text, "main(): Failed\n\nmain(): Getting Communication Parameters... Done\n");
  EXPECT_EQ(console_.output, log_.text);
}

TEST_F(LogTest, OurOwnLinesGoToTheFileAloneAndAreMadeSafeToo) {
  OperatorNote("SendToAmiga '%s' failed", "A\nB\x1b[2J");
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"glimbrel: SendToAmiga 'A?B?[2J' failed"}));
  EXPECT_EQ(log_.text, "");
  // Never on the screen, verbose or not.
  EXPECT_EQ(console_.output, "");
}

}  // namespace
