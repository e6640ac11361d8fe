/*
 * Checks how a command line turns into CableOptions, and how termios speed codes turn into baud.
 * The option tests hand their arguments to Parse, which builds an argv for ParseCableOptions, and
 * then look at the result code, the filled fields or the error text. Each test, and each table
 * row, starts from a fresh CableOptions, so no setting carries over.
 */
#include <termios.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cable/cable.h"

namespace cable {
namespace {

// Takes |args| by value because argv needs writable strings that live until the parser returns.
ParseResult Parse(std::vector<std::string> args, CableOptions* options,
                  std::string* error) {
  // The program name goes in before pointers are taken, since inserting may move the strings. The
  // argv built here has no null entry at its end, so argc alone marks where it stops.
  args.insert(args.begin(), "glimbrel-cable");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseCableOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(CableOptionsTest, EveryOptionIsTaken) {
  CableOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--link-a=/tmp/a", "--link-b=/tmp/b", "--max-clean=38400",
                   "--dirty-rate=0.5", "--latency-us=1000", "--noise=0.001",
                   "--seed=18446744073709551615", "--hangup-for-ms=250",
                   "--control=/tmp/ctl", "--stats"},
                  &o, &error),
            ParseResult::kRun)
      << error;
  EXPECT_EQ(o.link[0], "/tmp/a");
  EXPECT_EQ(o.link[1], "/tmp/b");
  EXPECT_EQ(o.faults.max_clean_baud, 38400u);
  EXPECT_DOUBLE_EQ(o.faults.dirty_rate, 0.5);
  // The option is in microseconds, the field in nanoseconds: 1000 becomes 1,000,000.
  EXPECT_EQ(o.faults.latency_ns, 1'000'000);
  EXPECT_DOUBLE_EQ(o.faults.noise_rate, 0.001);
  // The largest uint64_t, 2^64 - 1, must survive parsing without loss.
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_EQ(o.hangup_for_ms, 250);
  EXPECT_EQ(o.control, "/tmp/ctl");
  EXPECT_TRUE(o.stats);
}

TEST(CableOptionsTest, DefaultsAreACleanLineWithoutLatency) {
  CableOptions o;
  std::string error;
  ASSERT_EQ(Parse({}, &o, &error), ParseResult::kRun);
  EXPECT_EQ(o.faults.max_clean_baud, 0u);
  // This rate has no effect while max_clean_baud is 0, which is why the default line is still
  // clean.
  EXPECT_DOUBLE_EQ(o.faults.dirty_rate, 0.05);
  EXPECT_DOUBLE_EQ(o.faults.noise_rate, 0.0);
  EXPECT_EQ(o.faults.latency_ns, 0);
  EXPECT_EQ(o.hangup_for_ms, 0);
  EXPECT_FALSE(o.stats);
}

TEST(CableOptionsTest, HelpWinsOverEverything) {
  CableOptions o;
  std::string error;
  // An unknown option ahead of --help is still a usage error; --help wins only over a valid
  // option, as the next case shows.
  EXPECT_EQ(Parse({"--bogus", "--help"}, &o, &error), ParseResult::kUsageError);
  EXPECT_EQ(Parse({"--noise=0.1", "--help"}, &o, &error), ParseResult::kHelp);
  EXPECT_EQ(Parse({"--version"}, &o, &error), ParseResult::kVersion);
}

TEST(CableOptionsTest, BadUsageIsOneLineNamingTheProblem) {
  struct Case {
    std::string arg;
    std::string said;
  };
  // The numeric rows cover trailing text (9600x), values outside the range, and a seed of 2^64,
  // one more than fits.
  const Case cases[] = {
      {"--frobnicate", "unknown option '--frobnicate'"},
      {"stray", "unknown argument 'stray'"},
      {"--link-a", "--link-a needs a path"},
      {"--link-b=", "--link-b needs a path"},
      {"--control=", "--control needs a path"},
      {"--max-clean=0", "--max-clean needs a speed"},
      {"--max-clean=fast", "--max-clean needs a speed"},
      {"--max-clean=9600x", "--max-clean needs a speed"},
      {"--dirty-rate=1.5", "--dirty-rate needs a rate"},
      {"--noise=-0.1", "--noise needs a rate"},
      {"--noise=nan", "--noise needs a rate"},
      {"--noise=", "--noise needs a rate"},
      {"--latency-us=-1", "--latency-us needs microseconds"},
      {"--latency-us=99999999999999999999999", "--latency-us needs microseconds"},
      {"--seed=18446744073709551616", "--seed needs a whole number"},
      {"--hangup-for-ms=0", "--hangup-for-ms needs milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CableOptions o;
    std::string error;
    ASSERT_EQ(Parse({c.arg}, &o, &error), ParseResult::kUsageError);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("glimbrel-cable: ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(CableOptionsTest, BothEndsCannotShareALink) {
  CableOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--link-a=/tmp/x", "--link-b=/tmp/x"}, &o, &error),
            ParseResult::kUsageError);
}

// The B constants are codes that need not equal the rate. B0 has to give 0, the speed at which
// LineDirection::Send drops bytes.
TEST(CableOptionsTest, TermiosSpeedsMapToBaud) {
  struct Case {
    speed_t code;
    uint32_t baud;
  };
  for (const Case& c : {Case{B0, 0}, Case{B300, 300}, Case{B9600, 9600},
                        Case{B38400, 38400}, Case{B57600, 57600},
                        Case{B115200, 115200}, Case{B4000000, 4000000}}) {
    EXPECT_EQ(BaudOfSpeed(c.code), c.baud);
  }
}

}  // namespace
}  // namespace cable
