// build/glimbrel-ws as a person runs it from the shell, against the real
// build/glimbrel over the virtual cable: a scripted session on the command
// line, refusals and a time-out with their messages, the exit statuses, and
// the progress bar only where stderr is a terminal.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/link_fixture.h"
#include "tests/screen_text.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 120000;

std::string FileAt(const std::string& path) {
  std::string contents;
  if (!ReadWholeFile(path, &contents)) return "<missing>";
  return contents;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct WsRun {
  int status = -1;
  std::string out, err;
};

// Glimbrel serving a temporary drive on end A; glimbrel-ws is run on end B,
// in a folder of its own, as often as a test likes.
class WsTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Path("drive").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("local").c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(cable_.Start({}, &error)) << error;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();  // its console on pipes: the log as plain lines
    spawn.env = {"TERM=xterm", "TZ=UTC"};
    glimbrel_ = Process::Start({BuiltProgram("glimbrel"), "-v", "--com2=" + cable_.a(),
                                "--drive=C:" + drive()},
                               spawn, &error);
    ASSERT_NE(glimbrel_, nullptr) << error;
    ASSERT_NE(glimbrel_->WaitForOutput("Press Return Key To Begin", kLimitMs), std::string::npos);
    ASSERT_TRUE(glimbrel_->Send("\r"));
  }
  void TearDown() override {
    if (glimbrel_ != nullptr) {
      glimbrel_->Signal(SIGCONT);
      glimbrel_->Kill();
    }
  }

  std::string drive() const { return dir_.Path("drive"); }
  std::string local() const { return dir_.Path("local"); }

  std::unique_ptr<Process> StartWs(const std::vector<std::string>& args, bool on_pty) {
    std::vector<std::string> argv = {BuiltProgram("glimbrel-ws"), "--line=" + cable_.b(),
                                     "--timeout=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn;
    spawn.on_pty = on_pty;
    spawn.cwd = local();
    std::string error;
    std::unique_ptr<Process> p = Process::Start(argv, spawn, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  // Runs glimbrel-ws with |args| (after --line and --timeout) to its end.
  WsRun Run(const std::vector<std::string>& args, bool with_line = true, bool on_pty = false) {
    WsRun run;
    std::unique_ptr<Process> p;
    if (with_line) {
      p = StartWs(args, on_pty);
    } else {
      std::vector<std::string> argv = {BuiltProgram("glimbrel-ws")};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string error;
      p = Process::Start(argv, SpawnOptions(), &error);
      EXPECT_NE(p, nullptr) << error;
    }
    if (p == nullptr) return run;
    EXPECT_TRUE(p->Wait(kLimitMs)) << "glimbrel-ws did not end";
    p->WaitForOutputEnd(kLimitMs);
    run.status = p->exit_status();
    run.out = p->Output();
    run.err = p->Errors();
    return run;
  }

  std::string Log(size_t from = 0) { return ShownSince(*glimbrel_, from); }

  TempDir dir_;
  Cable cable_;
  std::unique_ptr<Process> glimbrel_;
};

TEST_F(WsTool, AScriptedSessionRunsEveryCommandInOrderAndEndsGlimbrel) {
  ASSERT_TRUE(dir_.WriteFile("local/notes.txt", "hello\nworld\n"));
  ASSERT_TRUE(dir_.WriteFile("local/tree/a.txt", "a\n"));
  ASSERT_TRUE(dir_.WriteFile("local/tree/sub/b.dat", RandomBytes(3000, 1)));
  ASSERT_TRUE(dir_.WriteFile("drive/GAMES/save.dat", RandomBytes(2000, 2)));
  const WsRun run =
      Run({"ls", ";", "mkdir", "NEWDIR", ";", "cd", "NEWDIR", ";", "put", "--text", "notes.txt", "NOTES.TXT",
           ";", "get", "NOTES.TXT", "back.txt", ";", "pwd", ";", "cd", "..", ";", "put", "-r", "tree", ";",
           "get", "-r", "GAMES", "games", ";", "rm", "NEWDIR\\NOTES.TXT", ";", "rmdir", "NEWDIR", ";",
           "quit"});
  EXPECT_EQ(run.status, 0) << run.err << "\n" << Log();

  // What the person sees: the listing and the directory on stdout, notes on
  // stderr, no progress bar (stderr is no terminal).
  EXPECT_NE(run.out.find("GAMES"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("C:\\NEWDIR\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("link set up at 115200 baud (speed index 9)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("stored 'notes.txt' as 'NOTES.TXT' (1 file, 12 bytes)"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Glimbrel has quit"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;

  // What happened to the files, both sides.
  EXPECT_EQ(FileAt(local() + "/back.txt"), "hello\r\nworld\r\n");
  EXPECT_EQ(FileAt(drive() + "/tree/a.txt"), "a\n");
  EXPECT_EQ(FileAt(drive() + "/tree/sub/b.dat"), RandomBytes(3000, 1));
  EXPECT_EQ(FileAt(local() + "/games/SAVE.DAT"), RandomBytes(2000, 2));
  EXPECT_FALSE(Exists(drive() + "/NEWDIR"));

  // The last command ended Glimbrel, which said so.
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs));
  EXPECT_EQ(glimbrel_->exit_status(), 0);
  glimbrel_->WaitForOutputEnd(kLimitMs);
  EXPECT_TRUE(WaitForShown(*glimbrel_, "Glimbrel: Quitted", kLimitMs));
  const std::string log = Log();
  size_t at = 0;
  for (const char* step : {"DIR...", "MakeDir...", "ChangeDir...", "ReceiveFromAmiga...", "SendToAmiga...",
                           "ChangeDir...", "ChangeDir...", "ReceiveFromAmiga...", "SendToAmiga...",
                           "DeleteFile...", "RemoveDir...", "Quiting..."}) {
    at = log.find(std::string("main(): Command Received: ") + step, at);
    ASSERT_NE(at, std::string::npos) << step << " missing or out of order in:\n" << log;
    ++at;
  }
}

// Each refused command: its message names the refusal, the commands after
// it do not run, the exit status is 1; Glimbrel goes on serving, and the
// next run finds it.
TEST_F(WsTool, RefusalsAreNamedStopTheScriptAndExitOne) {
  ASSERT_TRUE(dir_.WriteFile("drive/keep.txt", "kept\n"));
  ASSERT_TRUE(dir_.WriteFile("local/keep.txt", "replaced?\n"));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"rm", "MISSING.TXT", ";", "mkdir", "NEVER"}, "rm MISSING.TXT: remote: cannot delete file"},
      {{"get", "NOSUCH.DAT", ";", "mkdir", "NEVER"}, "remote: no such file"},
      {{"cd", "NOWHERE", ";", "mkdir", "NEVER"}, "remote: cannot enter directory"},
      {{"put", "--protect", "keep.txt", ";", "mkdir", "NEVER"}, "remote: file exists and is protected"},
      {{"rmdir", "NOSUCH", ";", "mkdir", "NEVER"}, "remote: cannot remove directory"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const WsRun run = Run(c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (!first) {
      EXPECT_NE(run.err.find("found Glimbrel already serving at 115200 baud"), std::string::npos) << run.err;
    }
    first = false;
    EXPECT_FALSE(Exists(drive() + "/NEVER")) << "a command after the refusal ran";
  }
  EXPECT_EQ(FileAt(drive() + "/keep.txt"), "kept\n");
  EXPECT_EQ(EntriesIn(local()), 1u) << "a refused fetch left a local file";
  const WsRun run = Run({"pwd"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "C:\\\n");
  EXPECT_TRUE(glimbrel_->Running());
}

// Glimbrel stops answering in the middle of a fetch: the tool says so,
// keeps no half file, and exits 1. Glimbrel, let go on, gives up on its own
// and serves the next run.
TEST_F(WsTool, ATimeOutIsReportedAndTheNextRunIsServed) {
  const std::string big = RandomBytes(120000, 3);  // about ten seconds on the line
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.DAT", big));
  const size_t mark = glimbrel_->OutputSize();
  std::unique_ptr<Process> ws = StartWs({"get", "BIG.DAT", ";", "mkdir", "NEVER"}, false);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "SendFileToAmiga(): File Length", kLimitMs, mark)) << Log(mark);
  usleep(1500000);
  ASSERT_TRUE(glimbrel_->Signal(SIGSTOP));
  const bool ended = ws->Wait(kLimitMs);
  ASSERT_TRUE(glimbrel_->Signal(SIGCONT));
  ASSERT_TRUE(ended) << "glimbrel-ws did not give up";
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 1);
  EXPECT_NE(ws->Errors().find("get BIG.DAT: remote not responding"), std::string::npos) << ws->Errors();
  EXPECT_EQ(EntriesIn(local()), 0u) << "a half-fetched file was left";
  EXPECT_FALSE(Exists(drive() + "/NEVER"));

  ASSERT_TRUE(WaitForShown(*glimbrel_, "main(): Failed", kLimitMs, mark)) << Log(mark);
  const WsRun run = Run({"get", "BIG.DAT"});
  EXPECT_EQ(run.status, 0) << run.err << "\n" << Log(mark);
  EXPECT_EQ(FileAt(local() + "/BIG.DAT"), big);
}

// Ctrl-C in the middle of a fetch: the tool ends at once with 130 and keeps
// no half file; Glimbrel's wait runs out and the next run is served.
TEST_F(WsTool, AnInterruptedFetchLeavesNoHalfFile) {
  const std::string big = RandomBytes(60000, 5);  // about five seconds on the line
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.DAT", big));
  const size_t mark = glimbrel_->OutputSize();
  std::unique_ptr<Process> ws = StartWs({"get", "BIG.DAT"}, false);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "SendFileToAmiga(): File Length", kLimitMs, mark)) << Log(mark);
  usleep(1500000);
  ASSERT_TRUE(ws->Signal(SIGINT));
  ASSERT_TRUE(ws->Wait(kLimitMs));
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 130);
  EXPECT_NE(ws->Errors().find("glimbrel-ws: interrupted"), std::string::npos) << ws->Errors();
  EXPECT_EQ(EntriesIn(local()), 0u) << "a half-fetched file was left";

  ASSERT_TRUE(WaitForShown(*glimbrel_, "main(): Failed", kLimitMs, mark)) << Log(mark);
  const WsRun run = Run({"get", "BIG.DAT"});
  EXPECT_EQ(run.status, 0) << run.err << "\n" << Log(mark);
  EXPECT_EQ(FileAt(local() + "/BIG.DAT"), big);
}

// Without commands and with standard input no terminal, the commands come
// one a line from it; the first that fails ends the run with 1.
TEST_F(WsTool, CommandsComeFromStandardInputWhenItIsNoTerminal) {
  ASSERT_TRUE(dir_.WriteFile("local/up.txt", "up\n"));
  std::unique_ptr<Process> ws = StartWs({}, false);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Send("mkdir IN\ncd IN ; put up.txt\npwd\nrm NOSUCH\nmkdir NEVER\n"));
  ws->CloseInput();
  ASSERT_TRUE(ws->Wait(kLimitMs));
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 1) << ws->Errors();
  EXPECT_EQ(ws->Output(), "C:\\IN\nC:\\IN\n");  // from cd, then from pwd
  EXPECT_NE(ws->Errors().find("rm NOSUCH: remote: cannot delete file"), std::string::npos) << ws->Errors();
  EXPECT_EQ(FileAt(drive() + "/IN/up.txt"), "up\n");
  EXPECT_FALSE(Exists(drive() + "/IN/NEVER"));
}

// The bar goes to stderr when it is a terminal, and only then; --quiet
// silences it and the notes.
TEST_F(WsTool, ProgressShowsOnlyWhenStderrIsATerminal) {
  ASSERT_TRUE(dir_.WriteFile("drive/DATA.BIN", RandomBytes(40000, 4)));
  WsRun run = Run({"get", "DATA.BIN", "piped.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("fetched 'DATA.BIN' to 'piped.bin' (1 file, 40000 bytes)"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('%'), std::string::npos) << run.err;

  run = Run({"get", "DATA.BIN", "shown.bin"}, true, true);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("\r"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("100%"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("B/s"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("fetched 'DATA.BIN'"), std::string::npos) << run.out;

  run = Run({"--quiet", "get", "DATA.BIN", "quiet.bin"}, true, true);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find('%'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("fetched"), std::string::npos) << run.out;
  for (const char* name : {"piped.bin", "shown.bin", "quiet.bin"}) {
    EXPECT_EQ(FileAt(local() + "/" + name), RandomBytes(40000, 4)) << name;
  }
}

// Bad usage is told in one line with status 2 before the line is touched;
// a line that cannot be opened gives 1.
TEST_F(WsTool, BadUsageExitsTwoAndLeavesTheLineAlone) {
  const size_t mark = glimbrel_->OutputSize();
  struct Case {
    std::vector<std::string> args;
    bool with_line;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"frobnicate"}, true, 2, "unknown command 'frobnicate'"},
      {{"get"}, true, 2, "usage: get"},
      {{"ls", ";", "put", "--bogus", "x"}, true, 2, "unknown option '--bogus'"},
      {{"--speed=12", "ls"}, true, 2, "--speed=12"},
      {{"--method=B", "--speed=9", "ls"}, true, 2, "the BIOS method"},
      {{"ls"}, false, 2, "no serial line given"},
      {{"--line=" + dir_.Path("no-such-device"), "ls"}, false, 1, "no-such-device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const WsRun run = Run(c.args, c.with_line);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.rfind("glimbrel-ws: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Glimbrel, still waiting for its parameters, has seen no byte.
  usleep(500000);
  EXPECT_EQ(Log(mark).find("main(): Getting Communication Parameters... "), std::string::npos) << Log(mark);
  EXPECT_EQ(Log(mark).find("Failed"), std::string::npos) << Log(mark);
}

}  // namespace
}  // namespace e2e
