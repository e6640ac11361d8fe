#include "workstation/ws_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/file_bytes.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scoped_time_zone.h"
#include "workstation/scripted_remote.h"

namespace {

namespace fs = std::filesystem;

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

TEST(CommandWords, SplitOnSemicolonsAndKeepBackslashes) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  ASSERT_TRUE(SplitCommandLine("cd GAMES\\SAVES; get 'my file.txt' \"\"", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{
                          {"cd", "GAMES\\SAVES"}, {"get", "my file.txt", ""}}));
  ASSERT_TRUE(SplitCommandLine("  ;; ", &commands, &error));
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(SplitCommandLine("get 'open", &commands, &error));
  EXPECT_EQ(error, "unclosed '");

  using Commands = std::vector<std::vector<std::string>>;
  const std::pair<std::vector<std::string>, Commands> cases[] = {
      // A command word starts the next command once the one before is whole.
      {{"ls", "pwd", "quit"}, {{"ls"}, {"pwd"}, {"quit"}}},
      {{"cd", "GAMES", "get", "-r", "SAVES", "back"}, {{"cd", "GAMES"}, {"get", "-r", "SAVES", "back"}}},
      {{"get", "rm"}, {{"get", "rm"}}},  // a file named rm
      {{"help", "get", "ls"}, {{"help", "get"}, {"ls"}}},
      // Quoted whole commands, and names with blanks.
      {{"ls", "get -r GAMES", "quit"}, {{"ls"}, {"get", "-r", "GAMES"}, {"quit"}}},
      {{"put", "Read Me.txt"}, {{"put", "Read Me.txt"}}},
      {{"ls; cd A"}, {{"ls"}, {"cd", "A"}}},
      // A word ';' ends a command.
      {{"cd", "A B", ";", "pwd"}, {{"cd", "A B"}, {"pwd"}}},
      {{"get", "X", ";", "ls"}, {{"get", "X"}, {"ls"}}},
      {{"ls;", "rm", "X;", "pwd"}, {{"ls"}, {"rm", "X"}, {"pwd"}}},
  };
  for (const auto& [words, grouped] : cases) EXPECT_EQ(GroupCommandWords(words), grouped);
}

TEST(ParseWsCommand, ReadsFlagsAndChecksArguments) {
  WsCommand c;
  std::string error;
  ASSERT_TRUE(ParseWsCommand({"put", "-r", "--text", "--protect", "tree", "TREE"}, &c, &error));
  EXPECT_EQ(c.kind, WsCommandKind::kPut);
  EXPECT_TRUE(c.recursive && c.text && c.protect);
  EXPECT_EQ(c.args, (std::vector<std::string>{"tree", "TREE"}));
  // After the first name, a word starting with '-' is a name.
  ASSERT_TRUE(ParseWsCommand({"get", "A", "-r"}, &c, &error));
  EXPECT_FALSE(c.recursive);
  EXPECT_EQ(c.args, (std::vector<std::string>{"A", "-r"}));
  ASSERT_TRUE(ParseWsCommand({"rm", "--", "-X-"}, &c, &error));
  EXPECT_EQ(c.args, std::vector<std::string>{"-X-"});

  struct Bad {
    std::vector<std::string> words;
    const char* error;
  };
  const Bad bad[] = {
      {{"fetch", "X"}, "unknown command 'fetch' (try help)"},
      {{"ls", "SUB", "MORE"}, "usage: ls [PATH|PATTERN]"},
      {{"cd"}, "usage: cd PATH"},
      {{"get"}, "usage: get [-r] [-p] NAME [LOCAL]"},
      {{"get", "A", "B", "C"}, "usage: get [-r] [-p] NAME [LOCAL]"},
      {{"get", "--text", "A"}, "get: unknown option '--text' (usage: get [-r] [-p] NAME [LOCAL])"},
      {{"mget"}, "usage: mget [-p] NAME..."},
      {{"shutdown", "now"}, "usage: shutdown"},
      {{"put", "-x", "a"}, "put: unknown option '-x' (usage: put [-r] [--text] [--protect] LOCAL [NAME])"},
      {{"mkdir", ""}, "mkdir: empty name (usage: mkdir NAME)"},
      {{"quit", "now"}, "usage: quit"},
      {{"help", "nothing"}, "help: no command 'nothing'"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(ParseWsCommand(b.words, &c, &error));
    EXPECT_EQ(error, b.error);
  }
}

class LocalNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  ScopedTempDir temp_{"ws_tool_test"};
  std::string dir_;
};

TEST_F(LocalNames, FetchedItemsLandInTheFolderAsked) {
  struct Case {
    std::string remote, local, target;
  };
  const Case cases[] = {
      {"NOTES.TXT", "", "NOTES.TXT"},
      {"C:\\GAMES\\SAVE.DAT", "", "SAVE.DAT"},
      {"GAMES/SAVE.DAT", "", "SAVE.DAT"},
      {"NOTES.TXT", dir_, dir_ + "/NOTES.TXT"},      // into a folder
      {"NOTES.TXT", dir_ + "/n.txt", dir_ + "/n.txt"},  // a new name
      {"..", dir_ + "/up", dir_ + "/up"},
  };
  for (const Case& c : cases) {
    std::string target, error;
    ASSERT_TRUE(LocalTargetFor(c.remote, c.local, &target, &error)) << c.remote;
    EXPECT_EQ(target, c.target);
  }
  // No safe name of its own: the user must give one.
  for (const char* remote : {"..", ".", "C:", "GAMES\\", "*.TXT"}) {
    std::string target, error;
    EXPECT_FALSE(LocalTargetFor(remote, "", &target, &error)) << remote;
    EXPECT_FALSE(LocalTargetFor(remote, dir_, &target, &error)) << remote;
    EXPECT_NE(error.find("give one"), std::string::npos);
  }
}

TEST_F(LocalNames, StoredItemsAreNamedForTheLine) {
  std::string wire, error;
  ASSERT_TRUE(WireNameFor("/home/me/Read Me.txt", "", &wire, &error));
  EXPECT_EQ(wire, "Read Me.txt");  // long names go as they are
  ASSERT_TRUE(WireNameFor("tree/", "", &wire, &error));
  EXPECT_EQ(wire, "tree");
  ASSERT_TRUE(WireNameFor("x", "\xC3\x84RGER.TXT", &wire, &error));
  EXPECT_EQ(wire, "\xC4RGER.TXT");  // UTF-8 to ISO-8859-1
  EXPECT_FALSE(WireNameFor("\xE2\x82\xAC.txt", "", &wire, &error));
  EXPECT_NE(error.find("give a remote name"), std::string::npos);
  EXPECT_FALSE(WireNameFor("/", "", &wire, &error));
  EXPECT_FALSE(WireNameFor("x", std::string(256, 'a'), &wire, &error));
}

TEST(FormatProgress, ShowsBytesPercentRateTimeLeftAndRetries) {
  // 512 KiB of 2 MiB in 4 s: 128 KiB/s, 12 s left.
  std::string line = FormatProgress("BIG.DAT", 512 * 1024, 2 * 1024 * 1024, 4'000'000, 3, 100);
  EXPECT_NE(line.find("BIG.DAT ["), std::string::npos) << line;
  EXPECT_NE(line.find(" 25% 512.0 KiB/2.0 MiB 128.0 KiB/s 0:12 left, 3 retried"),
            std::string::npos) << line;
  EXPECT_LE(line.size(), 100u);
  // Nothing done yet: no rate and no estimate.
  line = FormatProgress("A", 0, 1000, 0, 0, 80);
  EXPECT_NE(line.find("  0% 0 B/1000 B -- B/s --:-- left, 0 retried"), std::string::npos) << line;
  // An empty file is complete at once.
  EXPECT_NE(FormatProgress("E", 0, 0, 0, 0, 80).find("100%"), std::string::npos);
  // A long name gives way to the figures in a narrow terminal.
  line = FormatProgress(std::string(200, 'n'), 10, 20, 1'000'000, 0, 60);
  EXPECT_LE(line.size(), 60u) << line;
  EXPECT_NE(line.find("50%"), std::string::npos);
}

// Down to 40 columns the line fits; the name gives way in its middle first,
// then the figures lose their detail, the percentage staying to the last.
TEST(FormatProgress, FitsEveryWidthDownToFortyColumns) {
  const std::string name = "a-long-name-of-a-file-from-the-remote.dat";
  for (size_t width = 39; width <= 200; ++width) {
    SCOPED_TRACE(width);
    const std::string line =
        FormatProgress(name, 123456, 2 * 1024 * 1024, 3'000'000, 12, width);
    EXPECT_LE(line.size(), width) << line;
    EXPECT_NE(line.find("5%"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("a-lon", 0), 0u) << line;
    // The whole name where there is room for it, else its two ends.
    if (width >= 120 || width <= 80) {
      EXPECT_NE(line.find(width >= 120 ? name : std::string("~")), std::string::npos) << line;
    }
  }
  EXPECT_EQ(ShortenInTheMiddle("ABCDEFGHIJ", 5), "AB~IJ");
  EXPECT_EQ(ShortenInTheMiddle("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 3), "\xC3\xA4~\xC3\x9F");  // whole characters
  EXPECT_EQ(ShortenInTheMiddle("SHORT", 5), "SHORT");
  const std::string end = FormatTransferSummary("DATA.BIN", 40960, 2'000'000, 79);
  EXPECT_EQ(end, "DATA.BIN: 40.0 KiB in 2.0 s, 20.0 KiB/s");
  EXPECT_LE(FormatTransferSummary(name, 40960, 2'000'000, 39).size(), 39u);
}

TEST(CommandWords, BangHandsTheRestOfTheLineToTheShell) {
  std::vector<std::vector<std::string>> commands;
  std::string error;
  ASSERT_TRUE(SplitCommandLine("!ls -l; echo 'x'", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"!", "ls -l; echo 'x'"}}));
  ASSERT_TRUE(SplitCommandLine("pwd; !date", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"pwd"}, {"!", "date"}}));
  ASSERT_TRUE(SplitCommandLine("!", &commands, &error));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{"!"}}));
  WsCommand c;
  ASSERT_TRUE(ParseWsCommand({"lls", "-la", "--", "x"}, &c, &error)) << error;
  EXPECT_EQ(c.args, (std::vector<std::string>{"-la", "--", "x"}));  // for ls to read
  ASSERT_TRUE(ParseWsCommand({"get", "-p", "*.TXT", "in"}, &c, &error)) << error;
  EXPECT_TRUE(c.preserve);
}

// A session on a scripted Glimbrel, its output captured.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    session_.ws = &remote_.ws;
    session_.out = out_;
    session_.err = err_;
  }
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  static std::string Contents(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::rewind(f);
    if (ftruncate(fileno(f), 0) != 0) ADD_FAILURE() << "cannot empty the capture";
    return text;
  }
  int Run(const std::vector<std::string>& words) {
    WsCommand c;
    std::string error;
    EXPECT_TRUE(ParseWsCommand(words, &c, &error)) << error;
    return RunWsCommand(session_, c);
  }

  ScriptedRemote remote_;
  WsSession session_;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

TEST_F(Session, RefusalsAndSilenceBecomeClearMessages) {
  remote_.Command(B("6GAMES"), {kRefuseCannotMakeDir});
  EXPECT_EQ(Run({"mkdir", "GAMES"}), kWsExitFailed);
  EXPECT_EQ(Contents(err_),
            "mkdir GAMES: remote: cannot make directory (the name exists already, is no valid "
            "DOS name, or the parent is missing)\n");

  remote_.Command(B("3NOWHERE"), {kRefuseCannotEnterDir});
  remote_.On({ReadyByte}, {3});
  remote_.GivesBlock({ReadyByte}, B("C:\\"));
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"cd", "NOWHERE"}), kWsExitFailed);
  EXPECT_EQ(Contents(out_), "C:\\\n");  // where the remote is now, all the same
  EXPECT_EQ(Contents(err_),
            "cd NOWHERE: remote: cannot enter directory (no such directory or drive, or it is "
            "a file)\n");

  remote_.Command(B("8OLD.TXT"));  // Glimbrel falls silent
  EXPECT_EQ(Run({"rm", "OLD.TXT"}), kWsExitFailed);
  EXPECT_EQ(Contents(err_), "rm OLD.TXT: remote not responding\n");
  remote_.ExpectFinished();
}

TEST_F(Session, AfterSilenceTheNextCommandFindsGlimbrelAgainFirst) {
  remote_.ws.agreed_index = 7;
  remote_.Command(B("8OLD.TXT"));  // Glimbrel falls silent (it was restarted)
  EXPECT_EQ(Run({"rm", "OLD.TXT"}), kWsExitFailed);
  EXPECT_TRUE(session_.relink);
  Contents(err_);
  // Probes at the speed agreed before find it serving; then the command.
  for (int i = 0; i < 3; ++i) remote_.On({LinkCheckByte}, {DoneByte});
  // The note names the remote directory, where a put would land.
  remote_.Command(B("3."), {DoneByte});
  remote_.On({ReadyByte}, {4});
  remote_.GivesBlock({ReadyByte}, B("D:\\X"));
  remote_.On({ReadyByte}, {DoneByte});
  remote_.Command(B("8OLD.TXT"), {DoneByte});
  session_.device = "/dev/ttyX";
  EXPECT_EQ(Run({"rm", "OLD.TXT"}), kWsExitOk);
  EXPECT_FALSE(session_.relink);
  EXPECT_EQ(remote_.line.bauds.back(), 38400u);
  EXPECT_EQ(Contents(err_),
            "looking for Glimbrel on /dev/ttyX...\n"
            "found Glimbrel already serving at 38400 baud (speed index 7); remote directory "
            "D:\\X\n");
  remote_.ExpectFinished();
}

TEST_F(Session, ListingAndDirectoryGoToStandardOutput) {
  const std::string one = "     1234 README.TXT   --RA  17/05/1993  14:32:08 ";
  remote_.Command(B("2"), {static_cast<uint8_t>(one.size())});
  remote_.GivesBlock({ReadyByte}, B(one));
  remote_.On({ReadyByte}, {0});
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"ls"}), kWsExitOk);
  EXPECT_EQ(Contents(out_), "     1234 README.TXT   --RA  17/05/1993  14:32:08\n");

  remote_.Command(B("3."), {DoneByte});
  remote_.On({ReadyByte}, {7});
  remote_.GivesBlock({ReadyByte}, B("C:\\G\xC4ME"));
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"pwd"}), kWsExitOk);
  EXPECT_EQ(Contents(out_), "C:\\G\xC3\x84ME\n");  // shown in UTF-8
  EXPECT_EQ(Contents(err_), "");
  remote_.ExpectFinished();
}

// Glimbrel's side of a change of directory to |to|, answered with |current|.
void GlimbrelChangesDir(ScriptedRemote& r, const std::string& to, const std::string& current) {
  r.Command(Cat(B("3"), B(to)), {DoneByte});
  r.On({ReadyByte}, {static_cast<uint8_t>(current.size())});
  r.GivesBlock({ReadyByte}, B(current));
  r.On({ReadyByte}, {DoneByte});
}

// Glimbrel's side of a listing of the current directory.
void GlimbrelLists(ScriptedRemote& r, const std::vector<ListingFields>& entries) {
  Bytes after_command;
  for (size_t i = 0; i <= entries.size(); ++i) {
    const std::string line = i < entries.size() ? FormatListingLine(entries[i]) : "";
    const Bytes length = {static_cast<uint8_t>(line.size())};
    if (i == 0) {
      r.Command(B("2"), length);
    } else {
      r.On({ReadyByte}, length);
    }
    if (!line.empty()) r.GivesBlock({ReadyByte}, B(line));
  }
  r.On({ReadyByte}, {DoneByte});
}

// get -r -p dates only what the fetch itself wrote. A hostile Glimbrel sends
// a tree holding OK.TXT alone, and its listing names more: a file that is
// there locally but was not fetched, and a directory LINK that is locally
// a link to a folder outside the tree.
TEST_F(Session, GetTreeWithDatesDatesOnlyWhatItWrote) {
  ScopedTimeZone utc("UTC");
  ScopedTempDir temp("ws_dates");
  const std::string root = temp.path();
  ASSERT_EQ(mkdir((root + "/T").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/outside").c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(root + "/outside/FILE.TXT", "outside"));
  ASSERT_TRUE(WriteWholeFile(root + "/T/OTHER.TXT", "not fetched"));
  ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/T/LINK").c_str()), 0);
  const time_t untouched = 1'000'000'000;
  for (const char* rel : {"/outside/FILE.TXT", "/T/OTHER.TXT", "/T/LINK"}) {
    const timeval times[2] = {{untouched, 0}, {untouched, 0}};
    ASSERT_EQ(lutimes((root + rel).c_str(), times), 0) << rel;
  }

  remote_.Command(B("4T"), {DoneByte});
  GlimbrelSendsDirName(remote_, "T");
  remote_.On({ReadyByte}, {DoneByte});
  GlimbrelSendsFile(remote_, "OK.TXT", "fine", {EndByte});
  remote_.On({ReadyByte}, {DoneByte});
  // The dates: T's listing for OK.TXT, then the current one for T itself.
  const uint16_t date = (13 << 9) | (5 << 5) | 17;   // 17/05/1993
  const uint16_t time = (14 << 11) | (32 << 5) | 4;  // 14:32:08
  ListingFields ok, other, link, tree;
  ok.name = "OK.TXT";
  other.name = "OTHER.TXT";
  link.name = "LINK";
  link.is_dir = true;
  tree.name = "T";
  tree.is_dir = true;
  for (ListingFields* f : {&ok, &other, &link}) {
    f->dos_date = date;
    f->dos_time = time;
  }
  tree.dos_date = date;
  tree.dos_time = static_cast<uint16_t>(time + 1);  // 14:32:10
  GlimbrelChangesDir(remote_, ".", "C:\\");
  GlimbrelChangesDir(remote_, "T", "C:\\T");
  GlimbrelLists(remote_, {ok, other, link});
  GlimbrelChangesDir(remote_, "C:\\", "C:\\");
  GlimbrelLists(remote_, {tree});

  EXPECT_EQ(Run({"get", "-r", "-p", "T", root}), kWsExitOk) << Contents(err_);
  remote_.ExpectFinished();
  auto mtime = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(lstat((root + rel).c_str(), &st), 0) << rel;
    return st.st_mtime;
  };
  EXPECT_EQ(FileAt(root + "/T/OK.TXT"), "fine");
  EXPECT_EQ(mtime("/T/OK.TXT"), 737'649'128);  // 1993-05-17 14:32:08 UTC
  EXPECT_EQ(mtime("/T"), 737'649'130);
  EXPECT_EQ(mtime("/T/OTHER.TXT"), untouched);
  EXPECT_EQ(mtime("/T/LINK"), untouched);
  EXPECT_EQ(mtime("/outside/FILE.TXT"), untouched);
  EXPECT_EQ(FileAt(root + "/outside/FILE.TXT"), "outside");
}

TEST_F(Session, NamesTheLineCannotCarryAreRefusedBeforeSending) {
  EXPECT_EQ(Run({"rm", "\xE2\x82\xAC.TXT"}), kWsExitFailed);
  EXPECT_NE(Contents(err_).find("cannot carry"), std::string::npos);
  EXPECT_TRUE(remote_.line.written.empty());
}

// exit, bye and quit leave Glimbrel serving: not a byte goes out.
TEST_F(Session, ExitByeAndQuitLeaveAndSendNothing) {
  for (const char* word : {"exit", "bye", "quit"}) {
    SCOPED_TRACE(word);
    session_.leave = false;
    EXPECT_EQ(Run({word}), kWsExitOk);
    EXPECT_TRUE(session_.leave);
  }
  EXPECT_TRUE(remote_.line.written.empty());
  EXPECT_EQ(Contents(err_), "");
}

TEST_F(Session, AfterShutdownNothingMoreGoesOut) {
  remote_.Command(B("1"));
  EXPECT_EQ(Run({"shutdown"}), kWsExitOk);
  EXPECT_TRUE(session_.leave);
  EXPECT_EQ(Contents(err_), "Glimbrel has quit\n");
  size_t written = remote_.line.written.size();
  EXPECT_EQ(Run({"ls"}), kWsExitFailed);
  EXPECT_NE(Contents(err_).find("Glimbrel has quit"), std::string::npos);
  EXPECT_EQ(remote_.line.written.size(), written);
  remote_.ExpectFinished();
}

TEST_F(Session, ProgressIsDrawnOnlyWhenAskedAndNotesOnlyWhenNotQuiet) {
  ScopedTempDir temp("ws_tool_put");
  const std::string name = temp.Path("abc.txt");
  ASSERT_TRUE(WriteWholeFile(name, "abc"));
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    bool progress = mode == 1;
    bool quiet = mode == 2;
    ScriptedRemote remote;
    WsSession s;
    s.ws = &remote.ws;
    s.out = out_;
    s.err = err_;
    s.progress = progress;
    s.quiet = quiet;
    remote.Command(B("5"), {DoneByte});
    remote.On({FileByte}, {DoneByte});
    remote.On({'O'}, {DoneByte});
    remote.On({3}, {DoneByte});
    remote.TakesBlock(B("ABC"), {DoneByte});
    remote.TakesBlock({3, 0, 0, 0}, {3});
    remote.TakesBlock(B("abc"), {DoneByte});
    WsCommand c;
    std::string error;
    ASSERT_TRUE(ParseWsCommand({"put", name, "ABC"}, &c, &error));
    EXPECT_EQ(RunWsCommand(s, c), kWsExitOk);
    remote.ExpectFinished();
    std::string err = Contents(err_);
    EXPECT_EQ(err.find('\r') != std::string::npos, progress) << err;
    EXPECT_EQ(err.find("stored '") != std::string::npos, !quiet) << err;
    if (!quiet) {
      EXPECT_NE(err.find("(1 file, 3 bytes)"), std::string::npos) << err;
    }
  }
}

}  // namespace
