#include "workstation/ws_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct OptionsRun {
  bool ok;
  WsOptions options;
  std::string error;
};

OptionsRun Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "glimbrel-ws");
  OptionsRun run;
  run.ok = ParseWsOptions(static_cast<int>(args.size()), args.data(), &run.options, &run.error);
  return run;
}

TEST(ParseWsOptions, TakesTheLinkParametersAndLeavesTheCommands) {
  OptionsRun run = Parse({"--line=/dev/ttyUSB0", "--method=b", "--speed=3", "--timeout=99",
                          "--retries=0", "--wait=5", "--quiet", "put", "--text", "a.txt"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.options.line, "/dev/ttyUSB0");
  EXPECT_EQ(run.options.settings.method, 'B');
  EXPECT_EQ(run.options.settings.speed_index, 3);
  EXPECT_EQ(run.options.settings.timeout_seconds, 99);
  EXPECT_EQ(run.options.settings.retries, 0);
  EXPECT_TRUE(run.options.quiet);
  EXPECT_EQ(run.options.wait_seconds, 5);
  // Options after the first command word belong to the command.
  EXPECT_EQ(run.options.command_words, (std::vector<std::string>{"put", "--text", "a.txt"}));

  // A value may also be the next word.
  run = Parse({"--line", "/dev/ttyS0", "--speed", "4", "--timeout", "7", "ls"});
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.options.line, "/dev/ttyS0");
  EXPECT_EQ(run.options.settings.speed_index, 4);
  EXPECT_TRUE(run.options.given.speed && run.options.given.timeout);
  EXPECT_FALSE(run.options.given.retries || run.options.given.method);
  EXPECT_EQ(run.options.command_words, std::vector<std::string>{"ls"});

  run = Parse({"--line=/dev/x", "--", "--odd"});
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.options.command_words, std::vector<std::string>{"--odd"});
}

TEST(ParseWsOptions, StartsAtEachMethodsFastestSpeed) {
  EXPECT_EQ(Parse({"--line=/dev/x"}).options.settings.speed_index, 9);
  EXPECT_EQ(Parse({"--line=/dev/x"}).options.settings.method, 'H');
  EXPECT_EQ(Parse({"--line=/dev/x", "--method=B"}).options.settings.speed_index, 5);
  EXPECT_TRUE(Parse({"--help"}).options.help);  // no line needed for help
}

TEST(ParseWsOptions, RefusesBadUsageWithAReason) {
  struct Case {
    std::vector<const char*> args;
    const char* error_part;
  };
  const Case cases[] = {
      {{}, "no serial line given"},
      {{"--line="}, "needs a device"},
      {{"--line=/dev/x", "--method=Q"}, "the method is B"},
      {{"--line=/dev/x", "--method=BH"}, "the method is B"},
      {{"--line=/dev/x", "--speed=10"}, "0 (300 baud) to 9"},
      {{"--line=/dev/x", "--speed=-1"}, "0 (300 baud) to 9"},
      {{"--line=/dev/x", "--speed="}, "0 (300 baud) to 9"},
      {{"--line=/dev/x", "--method=B", "--speed=6"}, "reaches index 5"},
      {{"--line=/dev/x", "--timeout=0"}, "1 to 99 seconds"},
      {{"--line=/dev/x", "--timeout=100"}, "1 to 99 seconds"},
      {{"--line=/dev/x", "--retries=100"}, "0 to 99"},
      {{"--line=/dev/x", "--retries=1x"}, "0 to 99"},
      {{"--line=/dev/x", "--wait=0"}, "1 to 3600 seconds"},
      {{"--line=/dev/x", "--bogus"}, "unknown option '--bogus'"},
      {{"--line"}, "needs a device"},
      {{"--line=/dev/x", "--speed"}, "option '--speed=': the speed index"},
      {{"--line=/dev/x", "--retries", "x"}, "option '--retries=x': the retries are 0 to 99"},
  };
  for (const Case& c : cases) {
    OptionsRun run = Parse(c.args);
    SCOPED_TRACE(run.error);
    EXPECT_FALSE(run.ok);
    EXPECT_NE(run.error.find(c.error_part), std::string::npos);
  }
  // The edges that are allowed.
  EXPECT_TRUE(Parse({"--line=/dev/x", "--method=B", "--speed=5", "--timeout=1",
                     "--retries=99"}).ok);
}

}  // namespace
