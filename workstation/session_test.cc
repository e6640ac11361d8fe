#include "workstation/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/file_bytes.h"
#include "testing/scoped_temp_dir.h"
#include "testing/scoped_time_zone.h"
#include "workstation/far_end_text.h"
#include "workstation/scripted_remote.h"

namespace {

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

// Glimbrel's side of CD ".", which tells the current directory.
void TellsCurrentDirectory(ScriptedRemote& remote, const std::string& dir) {
  remote.Command(B("3."), {DoneByte});
  remote.On({ReadyByte}, {static_cast<uint8_t>(dir.size())});
  remote.GivesBlock({ReadyByte}, B(dir));
  remote.On({ReadyByte}, {DoneByte});
}

// A Glimbrel found serving keeps what it was set up with: the settings
// asked for that cannot take effect are named, with the way to change them,
// also under --quiet.
TEST_F(Session, SettingsAGlimbrelServingAlreadyKeepsAreNamed) {
  remote_.ws.settings = {'B', 5, 10, 10};
  session_.asked = {true, true, true, true};
  session_.quiet = true;
  remote_.On({LinkCheckByte}).On({LinkCheckByte});  // at 9600
  for (int i = 0; i < 4; ++i) remote_.On({'B'});
  for (int i = 0; i < 9; ++i) remote_.On({LinkCheckByte});
  for (int i = 0; i < 3; ++i) remote_.On({LinkCheckByte}, {DoneByte});
  TellsCurrentDirectory(remote_, "C:\\");
  EXPECT_EQ(ConnectWs(session_), kWsExitOk);
  remote_.ExpectFinished();
  EXPECT_EQ(Contents(err_),
            "glimbrel-ws: Glimbrel was serving already, set up by an earlier run: it serves at "
            "115200 baud, agreed then, not up to the 9600 baud of --speed=5; --method=B does "
            "not change how it drives its port (at 115200 baud it uses the UART registers); it "
            "keeps the timeout and retries it was set up with (this side uses --timeout=10 "
            "--retries=10). To change that, shutdown, then start Glimbrel again and glimbrel-ws "
            "with these options\n");

  // Nothing asked for: nothing to say.
  ScriptedRemote remote;
  remote.ws.settings = {'H', 9, 3, 3};
  for (int i = 0; i < 3; ++i) remote.On({LinkCheckByte}, {DoneByte});
  TellsCurrentDirectory(remote, "C:\\");
  session_.ws = &remote.ws;
  session_.asked = {};
  EXPECT_EQ(ConnectWs(session_), kWsExitOk);
  remote.ExpectFinished();
  EXPECT_EQ(Contents(err_), "");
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
  remote_.SendsDirName("T");
  remote_.On({ReadyByte}, {DoneByte});
  remote_.SendsFile("OK.TXT", "fine", {EndByte});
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
  remote_.Lists({FormatListingLine(ok), FormatListingLine(other), FormatListingLine(link)});
  GlimbrelChangesDir(remote_, "C:\\", "C:\\");
  remote_.Lists({FormatListingLine(tree)});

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

// Every line of |text| as a terminal would get it, the progress bar's own
// redraws taken out, is free of control characters.
::testing::AssertionResult Harmless(std::string text) {
  for (const std::string own : {"\r", "\033[K"}) {
    for (size_t at; (at = text.find(own)) != std::string::npos;) text.erase(at, own.size());
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (TerminalSafe(line) != line) return ::testing::AssertionFailure() << "raw: " << line;
  }
  return ::testing::AssertionSuccess();
}

const std::string kTitle = "\x1B]0;x\x07";  // OSC: sets the window title

// A listing line of a file named |name| (at most twelve bytes).
std::string FileLine(std::string name) {
  name.resize(12, ' ');
  return "       12 " + name + " --RA  17/05/1993  14:32:08 ";
}

TEST_F(Session, NoByteFromAHostileRemoteActsOnTheTerminal) {
  session_.progress = true;
  const std::vector<std::string> listing = {
      FileLine(kTitle + "A"),
      FileLine("\x9B" "2JB.TXT"),
      "D         \rFAKE.TXT          03/11/1992  09:05:00 ",
  };
  remote_.Lists(listing);
  EXPECT_EQ(Run({"ls"}), kWsExitOk);
  const std::string out = Contents(out_);
  EXPECT_TRUE(Harmless(out));
  EXPECT_NE(out.find("?]0;x?A"), std::string::npos) << out;
  EXPECT_NE(out.find("?2JB.TXT"), std::string::npos) << out;
  EXPECT_NE(out.find("D         ?FAKE.TXT"), std::string::npos) << out;

  // A directory text that clears the screen and returns the line.
  remote_.Command(B("3X"), {kRefuseCannotEnterDir});
  remote_.On({ReadyByte}, {12});
  remote_.GivesBlock({ReadyByte}, B("C:\\\x1B[2J\rEVIL"));
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"cd", "X"}), kWsExitFailed);
  EXPECT_EQ(Contents(out_), "C:\\?[2J?EVIL\n");

  // A tree whose entry names set the title: skipped, the message quoting it
  // harmless, the progress bar and the other file as they should be.
  remote_.Command(B("4T"), {DoneByte});
  remote_.SendsDirName("T");
  remote_.On({ReadyByte}, {DoneByte});
  remote_.SendsFile(kTitle + "X", "evil", {DoneByte});
  remote_.SendsFile("OK.TXT", "ok", {EndByte});
  remote_.On({ReadyByte}, {DoneByte});
  ScopedTempDir temp("ws_tool_hostile");
  EXPECT_EQ(Run({"get", "-r", "T", temp.Path("t")}), kWsExitFailed);
  const std::string err = Contents(err_);
  EXPECT_TRUE(Harmless(err)) << err;
  EXPECT_NE(err.find("control characters: '?]0;x?X'"), std::string::npos) << err;
  EXPECT_EQ(EntriesIn(temp.Path("t")), 1u);
  EXPECT_EQ(FileAt(temp.Path("t/OK.TXT")), "ok");
  remote_.ExpectFinished();
}

// A pattern fetch never makes a local file under a name with control
// characters: that one is refused with the reason, the others come.
TEST_F(Session, APatternFetchRefusesNamesWithControlCharacters) {
  remote_.Lists({FileLine(kTitle + ".TXT"), FileLine("B.TXT")});
  remote_.Command(B("4B.TXT"), {DoneByte});
  remote_.SendsFile("B.TXT", "ok");
  ScopedTempDir temp("ws_tool_hostile");
  EXPECT_EQ(Run({"get", "*.TXT", temp.path()}), kWsExitFailed);
  const std::string err = Contents(err_);
  EXPECT_TRUE(Harmless(err)) << err;
  EXPECT_NE(err.find("the remote name '?]0;x?.TXT' has control characters"),
            std::string::npos)
      << err;
  EXPECT_EQ(EntriesIn(temp.path()), 1u);
  EXPECT_EQ(FileAt(temp.Path("B.TXT")), "ok");
  remote_.ExpectFinished();
}

// The lines a terminal ends up showing on |text|: each redraw in place
// counts as the line it leaves.
std::vector<std::string> ShownLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 4, "\r\033[K") == 0) {
      line.clear();
      at += 3;
    } else if (text.compare(at, 3, "\033[K") == 0) {
      at += 2;
    } else if (text[at] == '\r') {
      line.clear();
    } else if (text[at] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += text[at];
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// get *.TXT on a terminal: one line for each file, then the count of all.
TEST_F(Session, APatternFetchShowsOneLineForEachFile) {
  session_.progress = true;
  remote_.Lists({FileLine("A.TXT"), FileLine("B.TXT")});
  remote_.Command(B("4A.TXT"), {DoneByte});
  remote_.SendsFile("A.TXT", std::string(600, 'a'));
  remote_.Command(B("4B.TXT"), {DoneByte});
  remote_.SendsFile("B.TXT", "b");
  ScopedTempDir temp("ws_tool_lines");
  EXPECT_EQ(Run({"get", "*.TXT", temp.path()}), kWsExitOk);
  remote_.ExpectFinished();
  const std::vector<std::string> lines = ShownLines(Contents(err_));
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("fetched 'A.TXT' to '" + temp.Path("A.TXT") +
                               "' (1 file, 600 bytes): 600 B in ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("fetched 'B.TXT'", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "fetched 2 files, 601 bytes in all");
}

// The habits sftp users bring: ls -la, cd alone back to where the session
// started, ? for help, rm with a pattern.
TEST_F(Session, SftpHabitsWork) {
  for (int i = 0; i < 3; ++i) remote_.On({LinkCheckByte}, {DoneByte});
  TellsCurrentDirectory(remote_, "C:\\START");
  EXPECT_EQ(ConnectWs(session_), kWsExitOk);
  EXPECT_EQ(session_.start_dir, "C:\\START");
  Contents(err_);

  remote_.Lists({FileLine("A.TXT")});
  EXPECT_EQ(Run({"ls", "-la"}), kWsExitOk);
  EXPECT_NE(Contents(out_).find("A.TXT"), std::string::npos);

  remote_.Command(B("3SUB"), {DoneByte});
  remote_.On({ReadyByte}, {12});
  remote_.GivesBlock({ReadyByte}, B("C:\\START\\SUB"));
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"cd", "SUB"}), kWsExitOk);
  remote_.Command(B("3C:\\START"), {DoneByte});
  remote_.On({ReadyByte}, {8});
  remote_.GivesBlock({ReadyByte}, B("C:\\START"));
  remote_.On({ReadyByte}, {DoneByte});
  EXPECT_EQ(Run({"cd"}), kWsExitOk);
  EXPECT_EQ(Contents(out_), "C:\\START\\SUB\nC:\\START\n");

  EXPECT_EQ(Run({"?"}), kWsExitOk);
  EXPECT_EQ(Contents(out_), WsCommandHelpText());

  // Each file the pattern matches; a refusal is told and the rest go on.
  remote_.Lists({FileLine("A.BAK"), FileLine("B.BAK"), FileLine("C.BAK"), FileLine("D.TXT")});
  remote_.Command(B("8A.BAK"), {DoneByte});
  remote_.Command(B("8B.BAK"), {kRefuseCannotDelete});
  remote_.Command(B("8C.BAK"), {DoneByte});
  EXPECT_EQ(Run({"rm", "*.BAK"}), kWsExitFailed);
  EXPECT_EQ(Contents(err_),
            "removed 'A.BAK'\n"
            "rm *.BAK: remote: cannot delete file (no such file, the file is read-only, or it "
            "is a directory (use rmdir))\n"
            "removed 'C.BAK'\n");
  remote_.ExpectFinished();
}

// With --verbose on a terminal, each line of the trace starts a line of its
// own, never on the count-down line.
TEST_F(Session, TheTraceStartsOnALineOfItsOwn) {
  session_.on_terminal = true;
  session_.device = "/dev/ttyX";
  remote_.ws.trace = [this](const std::string& text) {
    std::fprintf(err_, "glimbrel-ws: %s\n", text.c_str());
  };
  for (int i = 0; i < 3; ++i) remote_.On({LinkCheckByte}, {DoneByte});
  TellsCurrentDirectory(remote_, "C:\\");
  EXPECT_EQ(ConnectWs(session_), kWsExitOk);
  remote_.ExpectFinished();
  const std::string err = Contents(err_);
  size_t traced = 0;
  for (size_t at = 0; (at = err.find("glimbrel-ws: ", at)) != std::string::npos; ++at, ++traced) {
    const bool own_line = at == 0 || err[at - 1] == '\n' || err.compare(at - 3, 3, "\033[K") == 0;
    EXPECT_TRUE(own_line) << err;
  }
  EXPECT_GT(traced, 0u);
  EXPECT_NE(err.find("s (giving up in "), std::string::npos) << err;
}

}  // namespace
