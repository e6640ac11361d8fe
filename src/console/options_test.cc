#include "console/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/file_bytes.h"

namespace {

struct OptionsCase {
  std::vector<const char*> args;  // without the program's path
  OptionsAction action;
  int16_t port;
  uint16_t verbose;
};

// Named by its arguments in test lists.
void PrintTo(const OptionsCase& c, std::ostream* out) {
  *out << "args:";
  for (const char* arg : c.args) *out << " '" << arg << "'";
}

class OptionsTable : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, GivesActionPortAndVerbose) {
  const OptionsCase& c = GetParam();
  std::vector<const char*> argv = {"/usr/bin/glimbrel"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ProgramOptions options;
  std::string error;
  EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error),
            c.action);
  if (c.action == OptionsAction::kRun) {
    EXPECT_EQ(options.portIndex, c.port);
    EXPECT_EQ(options.verbose, c.verbose);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, OptionsTable,
    testing::Values(
        OptionsCase{{}, OptionsAction::kRun, 1, 0},
        // Help: the first argument alone, by its first characters.
        OptionsCase{{"?"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"?x"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"/?"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"/?abc", "-1"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"?", "--bogus"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"-v", "?"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"-?"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"/x?"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"--help"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"-1", "--help"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"--version"}, OptionsAction::kVersion, 1, 0},
        // Only the second character counts.
        OptionsCase{{"-v"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"-V"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"-verbose"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"-x", "v", "/1", "-", ""}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"-1"}, OptionsAction::kRun, 0, 0},
        OptionsCase{{"-12"}, OptionsAction::kRun, 0, 0},
        OptionsCase{{"-2"}, OptionsAction::kRun, 1, 0},
        // Scanned backwards: the one written first wins.
        OptionsCase{{"-1", "-2"}, OptionsAction::kRun, 0, 0},
        OptionsCase{{"-2", "-1"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"-1", "-v", "-2"}, OptionsAction::kRun, 0, 1},
        // Our long options mix with the short ones.
        OptionsCase{{"--com1=/dev/ttyUSB0", "-1"}, OptionsAction::kRun, 0, 0},
        // A device given for one port alone selects that port; -1 and -2
        // still decide when given, and with both devices COM2 is the default.
        OptionsCase{{"--com1=/dev/ttyUSB0"}, OptionsAction::kRun, 0, 0},
        OptionsCase{{"-v", "--com2=/dev/ttyUSB0"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"--com1=/dev/ttyUSB0", "--com2=/dev/ttyUSB1"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"--com1=/dev/ttyUSB0", "-2"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"--com2=/dev/ttyUSB0", "-1"}, OptionsAction::kRun, 0, 0},
        // -h asks for help wherever it stands, as --help does.
        OptionsCase{{"-h"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"-v", "-help"}, OptionsAction::kHelp, 1, 0},
        OptionsCase{{"-h", "--x"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--log=glimbrel.log", "-v"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"--log="}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--log"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--drive=D:/tmp", "-v"}, OptionsAction::kRun, 1, 1},
        OptionsCase{{"--x"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"-1", "--com3=/dev/ttyS2"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--com1"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--com2="}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--drive=/tmp"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--drive=1:/tmp"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--drive=D:"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--helpme"}, OptionsAction::kError, 1, 0},
        // A value may be the next argument; it is then no short option.
        OptionsCase{{"--com1", "/dev/ttyUSB0"}, OptionsAction::kRun, 0, 0},
        OptionsCase{{"--log", "-v"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"--com2", "-1"}, OptionsAction::kError, 1, 0},
        // Our long options with one dash are refused; other words with one
        // dash still count by their second character alone.
        OptionsCase{{"-drive=C:/srv"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"-com1", "/dev/ttyUSB0"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"-wait-for-device"}, OptionsAction::kError, 1, 0},
        OptionsCase{{"-drivex=C:/srv"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"-wait"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"-logs"}, OptionsAction::kRun, 1, 0},
        OptionsCase{{"-v", "-version"}, OptionsAction::kRun, 1, 1}));

ProgramOptions Parse(std::vector<const char*> args, OptionsAction* action,
                     std::string* error) {
  args.insert(args.begin(), "glimbrel");
  ProgramOptions options;
  *action = ParseOptions(static_cast<int>(args.size()), args.data(), &options, error);
  return options;
}

TEST(Options, DevicesDefaultAndOverride) {
  OptionsAction action;
  std::string error;
  ProgramOptions defaults = Parse({}, &action, &error);
  EXPECT_EQ(defaults.com1_device, "/dev/ttyS0");
  EXPECT_EQ(defaults.com2_device, "/dev/ttyS1");
  EXPECT_TRUE(defaults.drives.empty());

  ProgramOptions given =
      Parse({"--com2=/dev/serial/by-id/usb-FTDI-if00", "--com1=/dev/ttyUSB1"}, &action, &error);
  EXPECT_EQ(given.com1_device, "/dev/ttyUSB1");
  EXPECT_EQ(given.com2_device, "/dev/serial/by-id/usb-FTDI-if00");
}

TEST(Options, TheLogFileIsKeptAsGiven) {
  OptionsAction action;
  std::string error;
  EXPECT_EQ(Parse({}, &action, &error).log_file, "");
  EXPECT_EQ(Parse({"--log=/var/log/glimbrel/glimbrel.log"}, &action, &error).log_file,
            "/var/log/glimbrel/glimbrel.log");
  Parse({"--log="}, &action, &error);
  EXPECT_EQ(error, "option '--log=' needs a file");
}

TEST(Options, DrivesAreKeptInOrderWithUpperCaseLetters) {
  OptionsAction action;
  std::string error;
  ProgramOptions options = Parse({"--drive=c:/srv/amiga", "--drive=D:rel/dir"}, &action, &error);
  ASSERT_EQ(action, OptionsAction::kRun);
  ASSERT_EQ(options.drives.size(), 2u);
  EXPECT_EQ(options.drives[0].letter, 'C');
  EXPECT_EQ(options.drives[0].host_dir, "/srv/amiga");
  EXPECT_EQ(options.drives[1].letter, 'D');
  EXPECT_EQ(options.drives[1].host_dir, "rel/dir");
}

TEST(Options, ReadOnlyDrivesTakeAnyDirectoryNameAndKeepTheirPlace) {
  OptionsAction action;
  std::string error;
  // Everything behind "L:" is the directory, whatever it holds.
  ProgramOptions options = Parse(
      {"--drive-ro=r:/srv/images", "--drive=C:/srv/amiga", "--drive-ro=S:--drive=T:x,ro"},
      &action, &error);
  ASSERT_EQ(action, OptionsAction::kRun) << error;
  ASSERT_EQ(options.drives.size(), 3u);
  EXPECT_EQ(options.drives[0].letter, 'R');
  EXPECT_EQ(options.drives[0].host_dir, "/srv/images");
  EXPECT_TRUE(options.drives[0].read_only);
  EXPECT_EQ(options.drives[1].letter, 'C');
  EXPECT_FALSE(options.drives[1].read_only);
  EXPECT_EQ(options.drives[2].letter, 'S');
  EXPECT_EQ(options.drives[2].host_dir, "--drive=T:x,ro");
  EXPECT_TRUE(options.drives[2].read_only);

  for (const char* bad : {"--drive-ro=/srv", "--drive-ro=1:/srv", "--drive-ro=D:"}) {
    Parse({bad}, &action, &error);
    EXPECT_EQ(action, OptionsAction::kError) << bad;
    EXPECT_EQ(error, std::string("option '") + bad + "' must be --drive-ro=L:DIR");
  }
  EXPECT_NE(std::string(HelpText()).find("--drive-ro=L:DIR"), std::string::npos);
}

TEST(Options, HiddenPatternsAreKeptInTheirOrder) {
  OptionsAction action;
  std::string error;
  ProgramOptions options =
      Parse({"--hide=.git", "--drive=C:/srv", "--hide=*.bak", "--hide=-v"}, &action, &error);
  ASSERT_EQ(action, OptionsAction::kRun) << error;
  EXPECT_EQ(options.hidden, (std::vector<std::string>{".git", "*.bak", "-v"}));
  EXPECT_EQ(options.verbose, 0);  // a pattern is no option
  Parse({"--hide="}, &action, &error);
  EXPECT_EQ(action, OptionsAction::kError);
  EXPECT_EQ(error, "option '--hide=' needs a pattern");
  EXPECT_NE(std::string(HelpText()).find("--hide=PATTERN"), std::string::npos);
}

TEST(Options, WaitForDeviceIsOffUnlessGiven) {
  OptionsAction action;
  std::string error;
  EXPECT_FALSE(Parse({"-v"}, &action, &error).wait_for_device);
  const ProgramOptions options = Parse({"--wait-for-device", "--com1=/dev/x"}, &action, &error);
  EXPECT_EQ(action, OptionsAction::kRun);
  EXPECT_TRUE(options.wait_for_device);
  EXPECT_EQ(options.portIndex, 0);
  Parse({"--wait-for-device=yes"}, &action, &error);
  EXPECT_EQ(action, OptionsAction::kError);
}

TEST(Options, AValueMayBeTheNextArgument) {
  OptionsAction action;
  std::string error;
  const ProgramOptions options = Parse({"--com2", "/dev/ttyUSB1", "--drive", "D:/srv", "--drive-ro",
                                        "R:/ro", "--log", "g.log", "-v"},
                                       &action, &error);
  ASSERT_EQ(action, OptionsAction::kRun) << error;
  EXPECT_EQ(options.com2_device, "/dev/ttyUSB1");
  ASSERT_EQ(options.drives.size(), 2u);
  EXPECT_EQ(options.drives[0].host_dir, "/srv");
  EXPECT_TRUE(options.drives[1].read_only);
  EXPECT_EQ(options.log_file, "g.log");
  EXPECT_EQ(options.verbose, 1);
  // "-1" after --com1 is the next option, not a device.
  Parse({"--com1", "-1"}, &action, &error);
  EXPECT_EQ(error, "option '--com1' needs a device");
}

TEST(Options, OurLongOptionsWithOneDashAreRefusedWithTheOneMeant) {
  // Passed over, "-drive=DIR" would serve the directory Glimbrel started
  // in, writable, in place of DIR.
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{"-com2=/dev/x", "-drive=C:/srv/share", "--com2=/dev/x"},
       "option '-com2=/dev/x' has one dash: did you mean --com2=/dev/x?"},
      {{"-v", "-drive-ro=R:/ro"}, "option '-drive-ro=R:/ro' has one dash: did you mean --drive-ro=R:/ro?"},
      {{"-log=g.log"}, "option '-log=g.log' has one dash: did you mean --log=g.log?"},
      {{"-com1"}, "option '-com1' has one dash: did you mean --com1?"},
      {{"-hide=*.bak"}, "option '-hide=*.bak' has one dash: did you mean --hide=*.bak?"},
      {{"-wait-for-device"}, "option '-wait-for-device' has one dash: did you mean --wait-for-device?"},
  };
  for (const Case& c : cases) {
    OptionsAction action;
    std::string error;
    Parse(c.args, &action, &error);
    EXPECT_EQ(action, OptionsAction::kError) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Options, UnknownLongOptionNamesItself) {
  OptionsAction action;
  std::string error;
  Parse({"-v", "--x"}, &action, &error);
  EXPECT_EQ(action, OptionsAction::kError);
  EXPECT_EQ(error, "unknown option '--x' (try --help)");
}

TEST(Options, HelpBeginsWithTheSevenTextsExactly) {
  const std::string seven =
      "\nGlimbrel V2.0 Beta.\n\n"
      "Connects an Amiga and an IBM PC or compatible via a 3 wire null\n"
      "modem serial cable\n"
      "Another program should also run on the Amiga\n\n"
      "Options:\n"
      "        -v or -V   This will make the program verbose\n\n"
      "        -1 or -2   Use serial port 1 or 2. Default is port 2\n\n";
  std::string help = HelpText();
  ASSERT_GE(help.size(), seven.size());
  EXPECT_EQ(help.substr(0, seven.size()), seven);
  for (const char* option : {"--com1=DEV", "--com2=DEV", "tcp:HOST:PORT", "rfc2217:HOST:PORT",
                             "--drive=L:DIR", "--log=FILE",
                             "--wait-for-device", "-h, --help",
                             "--version", "\nUsage: glimbrel ", "\nExit status: "})
    EXPECT_NE(help.find(option, seven.size()), std::string::npos) << option;
}

TEST(Options, OneVersionInTheHelpTheVersionTextAndEveryManualPage) {
  const std::string version = GLIMBREL_VERSION;
  EXPECT_EQ(std::string(VersionText()), "Glimbrel V" + version + "\n");
  EXPECT_EQ(std::string(HelpText()).rfind("\nGlimbrel V" + version + ".\n\n", 0), 0u);
  for (const char* page : {"glimbrel.1", "glimbrel-ws.1", "glimbrel-cable.1"}) {
    std::string text;
    ASSERT_TRUE(ReadWholeFile(std::string(GLIMBREL_SOURCE_DIR) + "/doc/" + page, &text)) << page;
    // .TH NAME SECTION DATE SOURCE MANUAL: the footer shows the source.
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(first_line.find(" \"Glimbrel " + version + "\" "), std::string::npos)
        << page << ": " << first_line;
  }
}

}  // namespace
