// build/glimbrel-ws as a person runs it from the shell, against the real
// build/glimbrel over the virtual cable: a scripted session on the command
// line, refusals and a time-out with their messages, the exit statuses, and
// the progress bar only where stderr is a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "tests/support/screen_text.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 120000;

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

  std::unique_ptr<Process> StartWs(const std::vector<std::string>& args, bool on_pty,
                                   unsigned short cols = 80) {
    std::vector<std::string> argv = {BuiltProgram("glimbrel-ws"), "--line=" + cable_.b(),
                                     "--timeout=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn;
    spawn.on_pty = on_pty;
    spawn.cols = cols;
    spawn.cwd = local();
    // The shell keeps its history here, never in the user's own.
    spawn.env = {"XDG_STATE_HOME=" + dir_.Path("state"), "HOME=" + dir_.Path("home"), "TZ=UTC"};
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

  ScopedTempDir dir_;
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
           "shutdown"});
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
  EXPECT_FALSE(PathExists(drive() + "/NEWDIR"));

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
      {{"put", "--protect", "keep.txt", ";", "mkdir", "NEVER"},
       "remote: file exists and is protected (put without --protect replaces it)"},
      {{"rmdir", "NOSUCH", ";", "mkdir", "NEVER"},
       "rmdir NOSUCH: remote: cannot remove directory (no such directory, it is not empty, or it "
       "is the current one)"},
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
    EXPECT_FALSE(PathExists(drive() + "/NEVER")) << "a command after the refusal ran";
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
  EXPECT_FALSE(PathExists(drive() + "/NEVER"));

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
  EXPECT_FALSE(PathExists(drive() + "/IN/NEVER"));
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


constexpr const char* kPrompt = "glimbrel-ws> ";

// The shell on a pty, as a person types at it.
class WsShell : public WsTool {
 protected:
  // Starts the shell and waits for its first prompt.
  std::unique_ptr<Process> StartShell(const std::vector<std::string>& args = {},
                                      unsigned short cols = 80) {
    std::unique_ptr<Process> p = StartWs(args, true, cols);
    if (p != nullptr) {
      EXPECT_NE(p->WaitForOutput(kPrompt, kLimitMs), std::string::npos) << p->Output();
    }
    return p;
  }
  // Types |line| and waits for the next prompt; what was shown till then.
  std::string Type(Process& p, const std::string& line) {
    const size_t mark = p.OutputSize();
    EXPECT_TRUE(p.Send(line));
    size_t at = p.WaitForOutput(kPrompt, kLimitMs, mark);
    EXPECT_NE(at, std::string::npos) << "no prompt after '" << line << "':\n" << p.Output();
    return Since(p, mark).substr(0, at == std::string::npos ? std::string::npos : at - mark);
  }
  std::string Since(Process& p, size_t mark) {
    const std::string all = p.Output();
    return mark < all.size() ? all.substr(mark) : "";
  }
  int Ended(Process& p) {
    EXPECT_TRUE(p.Wait(kLimitMs)) << "the shell did not end:\n" << p.Output();
    p.WaitForOutputEnd(kLimitMs);
    return p.exit_status();
  }
};

// Ctrl-C stops the fetch, not the shell: no half file, a count-down while
// Glimbrel gives up its side, then the prompt, and the same fetch works.
TEST_F(WsShell, CtrlCStopsTheCommandAndComesBackToThePrompt) {
  const std::string big = RandomBytes(60000, 6);
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.DAT", big));
  std::unique_ptr<Process> ws = StartShell();
  ASSERT_NE(ws, nullptr);
  // At the prompt it drops what was typed.
  EXPECT_EQ(Type(*ws, "pwd NOT RUN\x03").find("usage"), std::string::npos);

  const size_t log_mark = glimbrel_->OutputSize();
  size_t mark = ws->OutputSize();
  ASSERT_TRUE(ws->Send("get BIG.DAT\r"));
  ASSERT_TRUE(WaitForShown(*glimbrel_, "SendFileToAmiga(): File Length", kLimitMs, log_mark));
  ASSERT_NE(ws->WaitForOutput("%", kLimitMs, mark), std::string::npos);
  ASSERT_TRUE(ws->Send("\x03"));
  ASSERT_NE(ws->WaitForOutput("get BIG.DAT: interrupted", kLimitMs, mark), std::string::npos)
      << Since(*ws, mark);
  ASSERT_NE(ws->WaitForOutput("waiting for Glimbrel to give up the interrupted exchange", kLimitMs,
                              mark),
            std::string::npos);
  const size_t prompt = ws->WaitForOutput(kPrompt, kLimitMs, mark);
  ASSERT_NE(prompt, std::string::npos) << Since(*ws, mark);
  EXPECT_NE(Since(*ws, mark).find("1s (Ctrl-C again ends glimbrel-ws)"), std::string::npos)
      << Since(*ws, mark);
  // The count-down never goes back, though Glimbrel sends its block again.
  const std::string waited = Since(*ws, mark);
  long before = -1;
  for (size_t at = 0; (at = waited.find("at most ", at)) != std::string::npos; ++at) {
    const long seconds = std::strtol(waited.c_str() + at + 8, nullptr, 10);
    if (before >= 0) {
      EXPECT_LT(seconds, before) << waited;
    }
    before = seconds;
  }
  EXPECT_GT(before, 0) << waited;
  EXPECT_EQ(EntriesIn(local()), 0u) << "a half-fetched file was left";
  EXPECT_TRUE(ws->Running());

  const std::string shown = Type(*ws, "get BIG.DAT\r");
  EXPECT_NE(shown.find("fetched 'BIG.DAT'"), std::string::npos) << shown;
  EXPECT_EQ(FileAt(local() + "/BIG.DAT"), big);
  ASSERT_TRUE(ws->Send("bye\r"));
  EXPECT_EQ(Ended(*ws), 0);
}

// A second Ctrl-C while Glimbrel's side runs out ends the shell at once.
TEST_F(WsShell, ASecondCtrlCWhileWaitingEndsTheShell) {
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.DAT", RandomBytes(60000, 7)));
  std::unique_ptr<Process> ws = StartShell();
  ASSERT_NE(ws, nullptr);
  const size_t mark = ws->OutputSize();
  ASSERT_TRUE(ws->Send("get BIG.DAT\r"));
  ASSERT_NE(ws->WaitForOutput("%", kLimitMs, mark), std::string::npos);
  ASSERT_TRUE(ws->Send("\x03"));
  ASSERT_NE(ws->WaitForOutput("Ctrl-C again ends glimbrel-ws", kLimitMs, mark), std::string::npos);
  ASSERT_TRUE(ws->Send("\x03"));
  EXPECT_EQ(Ended(*ws), 130);
  EXPECT_NE(Since(*ws, mark).find("glimbrel-ws: interrupted"), std::string::npos);
  EXPECT_EQ(EntriesIn(local()), 0u) << "a half-fetched file was left";
}

// exit, bye, quit and Ctrl-D leave with the last command's status and keep
// Glimbrel serving; shutdown ends it.
TEST_F(WsShell, LeavingKeepsGlimbrelServingAndShutdownEndsIt) {
  struct Case {
    const char* before;  // the commands before leaving
    const char* leave;
    int status;
  };
  const Case cases[] = {
      {"rm NOSUCH.TXT\rpwd\r", "\x04", 0},
      {"pwd\rrm NOSUCH.TXT\r", "\x04", 1},
      {"rm NOSUCH.TXT\r", "exit\r", 1},
      {"pwd\r", "bye\r", 0},
      {"pwd\r", "quit\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + std::string(" then ") + c.leave);
    std::unique_ptr<Process> ws = StartShell();
    ASSERT_NE(ws, nullptr);
    EXPECT_NE(ws->Output().find("shutdown ends it"), std::string::npos) << ws->Output();
    std::string before = c.before;
    for (size_t at; (at = before.find('\r')) != std::string::npos; before.erase(0, at + 1)) {
      Type(*ws, before.substr(0, at + 1));
    }
    ASSERT_TRUE(ws->Send(c.leave));
    EXPECT_EQ(Ended(*ws), c.status) << ws->Output();
    EXPECT_TRUE(glimbrel_->Running());
  }
  std::unique_ptr<Process> ws = StartShell();
  ASSERT_NE(ws, nullptr);
  EXPECT_NE(ws->Output().find("found Glimbrel already serving"), std::string::npos) << ws->Output();
  ASSERT_TRUE(ws->Send("shutdown\r"));
  EXPECT_EQ(Ended(*ws), 0);
  EXPECT_NE(ws->Output().find("Glimbrel has quit"), std::string::npos);
  EXPECT_TRUE(glimbrel_->Wait(kLimitMs));
}

TEST_F(WsShell, LocalCommandsWorkOnThisMachine) {
  ASSERT_TRUE(dir_.WriteFile("local/sub/here.txt", "x"));
  std::unique_ptr<Process> ws = StartShell();
  ASSERT_NE(ws, nullptr);
  std::string shown = Type(*ws, "lcd sub ; lpwd ; lls\r");
  EXPECT_NE(shown.find(local() + "/sub\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("here.txt"), std::string::npos) << shown;
  // lls goes through the local shell, as sftp's does: its patterns work.
  shown = Type(*ws, "lls -d *.txt\r");
  EXPECT_NE(shown.find("here.txt"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("cannot access"), std::string::npos) << shown;
  shown = Type(*ws, "!echo one; echo two > made.txt\r");
  EXPECT_NE(shown.find("one"), std::string::npos) << shown;
  EXPECT_TRUE(PathExists(local() + "/sub/made.txt")) << "! ran in another folder";
  shown = Type(*ws, "!exit 3\r");
  EXPECT_NE(shown.find("exited with status 3"), std::string::npos) << shown;
  shown = Type(*ws, "lcd /no/such/dir\r");
  EXPECT_NE(shown.find("cannot change to /no/such/dir"), std::string::npos) << shown;
  // What a put sends now comes from the new folder.
  shown = Type(*ws, "put here.txt\r");
  EXPECT_NE(shown.find("stored 'here.txt'"), std::string::npos) << shown;
  EXPECT_EQ(FileAt(drive() + "/here.txt"), "x");
  ASSERT_TRUE(ws->Send("exit\r"));
  EXPECT_EQ(Ended(*ws), 0);
}

// Tab completes command words and the names of the remote directory, a
// subdirectory's too; Up brings back a command of an earlier session.
TEST_F(WsShell, TabCompletesAndHistoryOutlivesTheSession) {
  ASSERT_TRUE(dir_.WriteFile("drive/SAVEGAME.DAT", "s"));
  ASSERT_TRUE(dir_.WriteFile("drive/GAMES/LEVEL1.MAP", "m"));
  std::unique_ptr<Process> ws = StartShell();
  ASSERT_NE(ws, nullptr);
  std::string shown = Type(*ws, "pw\t\r");
  EXPECT_NE(shown.find("C:\\"), std::string::npos) << shown;
  shown = Type(*ws, "get sav\t\r");
  EXPECT_NE(shown.find("fetched 'SAVEGAME.DAT'"), std::string::npos) << shown;
  shown = Type(*ws, "get GAMES\\le\t\r");
  EXPECT_NE(shown.find("fetched 'GAMES\\LEVEL1.MAP'"), std::string::npos) << shown;
  ASSERT_TRUE(ws->Send("exit\r"));
  EXPECT_EQ(Ended(*ws), 0);
  std::string history;
  ASSERT_TRUE(ReadWholeFile(dir_.Path("state/glimbrel-ws/history"), &history));
  EXPECT_NE(history.find("LEVEL1.MAP"), std::string::npos) << history;

  ASSERT_EQ(unlink((local() + "/LEVEL1.MAP").c_str()), 0);
  ws = StartShell();
  ASSERT_NE(ws, nullptr);
  shown = Type(*ws, "\x1b[A\x1b[A\r");  // the last line was exit
  EXPECT_NE(shown.find("fetched 'GAMES\\LEVEL1.MAP'"), std::string::npos) << shown;
  ASSERT_TRUE(ws->Send("exit\r"));
  EXPECT_EQ(Ended(*ws), 0);
}

// DOS patterns pick remote files from the listing, shell patterns local
// ones; get -p gives the listed date; ls takes a directory or a pattern.
TEST_F(WsTool, PatternsPickTheNamesOnEachSide) {
  for (const char* name : {"drive/A.TXT", "drive/B.TXT", "drive/C.DAT", "drive/SUB/IN.TXT",
                           "local/up/x.txt", "local/up/y.txt", "local/up/z.dat"}) {
    ASSERT_TRUE(dir_.WriteFile(name, name));
  }
  struct timespec when[2] = {{739'000'000, 0}, {739'000'000, 0}};  // 1993
  ASSERT_EQ(utimensat(AT_FDCWD, drive().c_str(), nullptr, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (drive() + "/A.TXT").c_str(), when, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (drive() + "/SUB/IN.TXT").c_str(), when, 0), 0);
  ASSERT_EQ(mkdir(dir_.Path("local/in").c_str(), 0755), 0);

  WsRun run = Run({"ls", "*.TXT", ";", "ls", "SUB", ";", "pwd"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("A.TXT"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("C.DAT"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("IN.TXT"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("C:\\\n"), std::string::npos) << "ls SUB moved the remote directory";

  run = Run({"get", "-p", "*.TXT", "in", ";", "mget", "C.DAT", "SUB\\*.TXT"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FileAt(local() + "/in/A.TXT"), "drive/A.TXT");
  EXPECT_EQ(FileAt(local() + "/in/B.TXT"), "drive/B.TXT");
  EXPECT_FALSE(PathExists(local() + "/in/C.DAT"));
  EXPECT_EQ(FileAt(local() + "/C.DAT"), "drive/C.DAT");
  EXPECT_EQ(FileAt(local() + "/IN.TXT"), "drive/SUB/IN.TXT");
  EXPECT_NE(run.err.find("fetched 2 files"), std::string::npos) << run.err;
  struct stat st;
  ASSERT_EQ(stat((local() + "/in/A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 739'000'000 / 2 * 2) << "the listed DOS time, to two seconds";
  run = Run({"get", "-r", "-p", "SUB", "subcopy"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(stat((local() + "/subcopy/IN.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 739'000'000 / 2 * 2) << "get -r -p gives the tree's files their dates";

  run = Run({"mput", "up/x.txt", "up/z.dat", ";", "put", "up/y*"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FileAt(drive() + "/x.txt"), "local/up/x.txt");
  EXPECT_EQ(FileAt(drive() + "/z.dat"), "local/up/z.dat");
  EXPECT_EQ(FileAt(drive() + "/y.txt"), "local/up/y.txt");

  run = Run({"mget", "*.XYZ"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no remote file matches '*.XYZ'"), std::string::npos) << run.err;
}

// Glimbrel stops in the middle of a put: the tool says the remote file is
// cut short and how much of it arrived.
TEST_F(WsTool, AFailedPutSaysTheRemoteFileIsIncomplete) {
  ASSERT_TRUE(dir_.WriteFile("local/big.dat", RandomBytes(120000, 8)));
  const size_t mark = glimbrel_->OutputSize();
  std::unique_ptr<Process> ws = StartWs({"put", "big.dat", "BIG.DAT"}, false);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(WaitForShown(*glimbrel_, "ReceiveFileFromAmiga", kLimitMs, mark)) << Log(mark);
  usleep(1500000);
  ASSERT_TRUE(glimbrel_->Signal(SIGSTOP));
  const bool ended = ws->Wait(kLimitMs);
  ASSERT_TRUE(glimbrel_->Signal(SIGCONT));
  ASSERT_TRUE(ended);
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 1);
  const std::string err = ws->Errors();
  EXPECT_NE(err.find("put big.dat BIG.DAT: remote not responding"), std::string::npos) << err;
  const size_t at = err.find("the remote file 'BIG.DAT' is incomplete: ");
  ASSERT_NE(at, std::string::npos) << err;
  unsigned long long arrived = 0, total = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + at, "the remote file 'BIG.DAT' is incomplete: %llu of %llu",
                        &arrived, &total),
            2)
      << err;
  EXPECT_EQ(total, 120000u);
  EXPECT_GT(arrived, 0u);
  EXPECT_LT(arrived, total);
}

// While nobody answers: a line at once, the hint, and the failure with it
// once --wait has passed.
TEST_F(WsTool, TheSetUpSaysWhatItIsDoingAndWhatMayBeWrong) {
  ASSERT_TRUE(glimbrel_->Signal(SIGSTOP));
  WsRun run = Run({"--wait=4", "pwd"});
  ASSERT_TRUE(glimbrel_->Signal(SIGCONT));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("looking for Glimbrel on " + cable_.b() + "...\n", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nis Glimbrel running and past its Return prompt?\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("glimbrel-ws: cannot set up the link: remote not responding (is Glimbrel "
                         "running and past its Return prompt?)"),
            std::string::npos)
      << run.err;
}

// On a terminal the bar fits the width, down to 40 columns, and the item
// ends with its size, time and rate.
TEST_F(WsTool, TheProgressBarFitsANarrowTerminal) {
  ASSERT_TRUE(dir_.WriteFile("drive/LONGNAME.BIN", RandomBytes(30000, 9)));
  std::unique_ptr<Process> ws = StartWs({"get", "LONGNAME.BIN", "a-rather-long-local-name.bin"},
                                        true, 40);
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Wait(kLimitMs));
  ws->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(ws->exit_status(), 0) << ws->Output();
  const std::string out = ws->Output();
  size_t bars = 0;
  for (size_t at = 0; (at = out.find('\r', at)) != std::string::npos; ++at) {
    std::string line = out.substr(at + 1, out.find_first_of("\r\n", at + 1) - at - 1);
    const size_t clear = line.find("\x1b[K");
    if (clear != std::string::npos) line.erase(clear);
    if (line.find('%') == std::string::npos) continue;
    ++bars;
    EXPECT_LE(line.size(), 39u) << line;
  }
  EXPECT_GT(bars, 0u) << out;
  EXPECT_NE(out.find(": 29.3 KiB in "), std::string::npos) << out;
  EXPECT_NE(out.find(" KiB/s\r\n"), std::string::npos) << out;
}

TEST_F(WsTool, VersionIsShownByEachTool) {
  for (const char* tool : {"glimbrel-ws", "glimbrel-cable"}) {
    SCOPED_TRACE(tool);
    std::string error;
    std::unique_ptr<Process> p = Process::Start({BuiltProgram(tool), "--version"}, SpawnOptions(), &error);
    ASSERT_NE(p, nullptr) << error;
    ASSERT_TRUE(p->Wait(kLimitMs));
    p->WaitForOutputEnd(kLimitMs);
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_EQ(p->Output(), std::string(tool) + " (Glimbrel V2.0 Beta)\n");
    EXPECT_EQ(p->Errors(), "");
  }
}

}  // namespace
}  // namespace e2e
