// GWS's portable part (the link, the commands, the command line), built for
// the host as gws-host, against the real build/glimbrel over the virtual
// cable: the set-up from cold and from a second run, the speed a cable
// settles on, every command with its refusals, trees both ways, a quarter
// mebibyte each way, and a Ctrl-C in the middle of a transfer. The same
// code runs on the Amiga over serial.device.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 120000;

struct GwsRun {
  int status = -1;
  std::string out;
};

class GwsHost : public testing::Test {
 protected:
  void StartLink(const std::vector<std::string>& cable_args = {}) {
    ASSERT_EQ(mkdir(dir_.Path("drive").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("d2").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.Path("local").c_str(), 0755), 0);
    std::string error;
    ASSERT_TRUE(cable_.Start(cable_args, &error)) << error;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    glimbrel_ = StartGlimbrelPastItsStartScreen({BuiltProgram("glimbrel"), "-v",
                                                 "--com2=" + cable_.a(), "--drive=C:" + drive(),
                                                 "--drive=D:" + dir_.Path("d2")},
                                                spawn, &error);
    ASSERT_NE(glimbrel_, nullptr) << error;
  }
  void TearDown() override {
    if (glimbrel_ != nullptr) glimbrel_->Kill();
  }

  std::unique_ptr<Process> StartGws(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BuiltProgram("amiga/gws/gws-host"), "DEVICE=" + cable_.b(),
                                     "TIMEOUT=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn;
    spawn.cwd = local();
    std::string error;
    std::unique_ptr<Process> p = Process::Start(argv, spawn, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  // Runs GWS with |args| to its end; |input| is its standard input.
  GwsRun Run(const std::vector<std::string>& args, const std::string& input = "") {
    GwsRun run;
    std::unique_ptr<Process> p = StartGws(args);
    if (p == nullptr) return run;
    if (!input.empty()) {
      EXPECT_TRUE(p->Send(input));
    }
    p->CloseInput();
    EXPECT_TRUE(p->Wait(kLimitMs)) << "GWS did not end";
    p->WaitForOutputEnd(kLimitMs);
    run.status = p->exit_status();
    run.out = p->Output();
    return run;
  }

  std::string drive() const { return dir_.Path("drive"); }
  std::string local() const { return dir_.Path("local"); }

  ScopedTempDir dir_;
  Cable cable_;
  std::unique_ptr<Process> glimbrel_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(GwsHost, SetsUpFromColdThenFindsGlimbrelServingOnTheNextRun) {
  ASSERT_NO_FATAL_FAILURE(StartLink());
  GwsRun first = Run({"PWD"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(Has(first.out, "Link set up at 115200 baud\nC:\\\n")) << first.out;
  GwsRun second = Run({"pwd"});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_TRUE(Has(second.out, "Glimbrel already serving at 115200 baud\nC:\\\n")) << second.out;
}

TEST_F(GwsHost, ACableThatCorruptsAbove38400SettlesThere) {
  ASSERT_NO_FATAL_FAILURE(StartLink({"--max-clean=38400"}));
  GwsRun first = Run({"PWD"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(Has(first.out, "Link set up at 38400 baud")) << first.out;
  GwsRun second = Run({"PWD"});
  EXPECT_TRUE(Has(second.out, "Glimbrel already serving at 38400 baud")) << second.out;
}

// A script of commands on standard input, one a line, as a Startup-Sequence
// runs it with <file; every byte compared on both sides afterwards.
TEST_F(GwsHost, AScriptRunsEveryCommandWithItsRefusalsAndReturnCodes) {
  ASSERT_NO_FATAL_FAILURE(StartLink());
  const std::string binary = RandomBytes(3000, 7);
  ASSERT_TRUE(dir_.WriteFile("drive/HELLO.TXT", "hello\r\n"));
  ASSERT_TRUE(dir_.WriteFile("drive/TREE/SUB/DEEP/R.BIN", binary));
  ASSERT_TRUE(dir_.WriteFile("drive/TREE/EMPTY.TXT", ""));
  ASSERT_EQ(mkdir(dir_.Path("drive/TREE/NOTHING").c_str(), 0755), 0);
  ASSERT_TRUE(dir_.WriteFile("d2/ON_D.TXT", "d"));
  ASSERT_TRUE(dir_.WriteFile("local/notes.txt", "one\ntwo\n"));
  ASSERT_TRUE(dir_.WriteFile("local/up/a.txt", "a\n"));
  ASSERT_TRUE(dir_.WriteFile("local/up/in/b.dat", binary));
  ASSERT_TRUE(dir_.WriteFile("local/up/in/empty", ""));
  ASSERT_EQ(mkdir(dir_.Path("local/up/none").c_str(), 0755), 0);

  struct Step {
    const char* line;
    const char* shows;  // in the output, or ""
  } steps[] = {
      {"DIR", "        7 HELLO.TXT"},
      {"GET HELLO.TXT", ""},
      {"GET TREE", ""},
      {"GET TREE/SUB/DEEP/R.BIN copy.bin", ""},
      {"CD D:", "D:\\"},
      {"DIR", "ON_D.TXT"},
      {"CD C:TREE", "C:\\TREE"},
      {"PWD", "C:\\TREE"},
      {"CD NOWHERE", "GWS: CD: remote directory cannot be entered"},
      {"CD \\", "C:\\"},
      {"PUT notes.txt NOTES.TXT TEXT", ""},
      {"PUT notes.txt RAW.TXT", ""},
      {"PUT notes.txt RAW.TXT NOREPLACE", "GWS: PUT: remote file exists and is protected"},
      {"PUT up", ""},
      {"MAKEDIR NEW", ""},
      {"MAKEDIR NEW", "GWS: MAKEDIR: remote directory cannot be made"},
      {"REMOVEDIR NEW", ""},
      {"REMOVEDIR TREE", "GWS: REMOVEDIR: remote directory cannot be removed"},
      {"DELETE RAW.TXT", ""},
      {"DELETE RAW.TXT", "GWS: DELETE: remote file cannot be deleted"},
      {"GET NOPE", "GWS: GET: remote object not found"},
      {"QUIT", ""},
  };
  std::string script;
  for (const Step& s : steps) script += std::string(s.line) + "\n";
  GwsRun run = Run({}, script);
  EXPECT_EQ(run.status, 10) << run.out;  // the refusals, nothing worse
  for (const Step& s : steps) EXPECT_TRUE(Has(run.out, s.shows)) << s.line << "\n" << run.out;

  EXPECT_EQ(FileAt(local() + "/HELLO.TXT"), "hello\r\n");
  EXPECT_EQ(FileAt(local() + "/TREE/SUB/DEEP/R.BIN"), binary);
  EXPECT_EQ(FileAt(local() + "/copy.bin"), binary);
  EXPECT_TRUE(PathExists(local() + "/TREE/EMPTY.TXT"));
  EXPECT_EQ(FileAt(local() + "/TREE/EMPTY.TXT"), "");
  EXPECT_TRUE(PathExists(local() + "/TREE/NOTHING"));
  EXPECT_EQ(FileAt(drive() + "/NOTES.TXT"), "one\r\ntwo\r\n");
  EXPECT_FALSE(PathExists(drive() + "/RAW.TXT"));
  EXPECT_FALSE(PathExists(drive() + "/NEW"));
  EXPECT_EQ(FileAt(drive() + "/up/a.txt"), "a\n");
  EXPECT_EQ(FileAt(drive() + "/up/in/b.dat"), binary);
  EXPECT_EQ(FileAt(drive() + "/up/in/empty"), "");
  EXPECT_TRUE(PathExists(drive() + "/up/none"));

  ASSERT_TRUE(glimbrel_->Wait(kLimitMs)) << "QUIT did not end Glimbrel";
  EXPECT_EQ(glimbrel_->exit_status(), 0);
}

TEST_F(GwsHost, AQuarterMebibyteEachWayArrivesByteForByte) {
  ASSERT_NO_FATAL_FAILURE(StartLink());
  const std::string down = RandomBytes(256 * 1024, 11), up = RandomBytes(256 * 1024 + 17, 12);
  ASSERT_TRUE(dir_.WriteFile("drive/DOWN.BIN", down));
  ASSERT_TRUE(dir_.WriteFile("local/up.bin", up));
  GwsRun run = Run({"QUIET"}, "GET DOWN.BIN\nPUT up.bin UP.BIN\n");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(FileAt(local() + "/DOWN.BIN") == down);
  EXPECT_TRUE(FileAt(drive() + "/UP.BIN") == up);
}

// Ctrl-C in the middle of a transfer, each way: no half file on either
// side, the return code of a break, and Glimbrel serving the next run. A
// store replaces a file: Glimbrel keeps the old one until the new one is
// whole (a new file cut short Glimbrel keeps with what came).
TEST_F(GwsHost, CtrlCInATransferLeavesNoHalfFileAndGlimbrelServing) {
  ASSERT_NO_FATAL_FAILURE(StartLink());
  const std::string big = RandomBytes(256 * 1024, 13);
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.BIN", big));
  ASSERT_TRUE(dir_.WriteFile("local/big.bin", big));
  ASSERT_TRUE(dir_.WriteFile("drive/STORED.BIN", "old"));
  struct Case {
    const char* command;
    const char* name;
    std::string half;  // where a half file would be
    const char* left;  // what is there after the break, or null: nothing
  } cases[] = {
      {"GET", "BIG.BIN", local() + "/BIG.BIN", nullptr},
      {"PUT", "big.bin", drive() + "/STORED.BIN", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> args = {c.command, c.name};
    if (std::string(c.command) == "PUT") args.push_back("STORED.BIN");
    std::unique_ptr<Process> p = StartGws(args);
    ASSERT_NE(p, nullptr);
    // Into the transfer: the set-up is over and bytes are moving (a quarter
    // mebibyte takes at least 20 s at 115200 baud).
    ASSERT_NE(p->WaitForOutput(" baud\n", kLimitMs), std::string::npos);
    usleep(1000000);
    ASSERT_TRUE(p->Running()) << "the transfer ended before the break";
    p->Signal(SIGINT);
    ASSERT_TRUE(p->Wait(kLimitMs));
    p->WaitForOutputEnd(kLimitMs);
    EXPECT_EQ(p->exit_status(), 5) << p->Output();
    EXPECT_TRUE(Has(p->Output(), "***Break")) << p->Output();
    if (c.left == nullptr) {
      EXPECT_FALSE(PathExists(c.half));
    } else {
      EXPECT_EQ(FileAt(c.half), c.left);
    }
    EXPECT_EQ(EntriesIn(local()), 1u);  // big.bin alone: no temporary file
    EXPECT_EQ(EntriesIn(drive()), 2u);
    GwsRun after = Run({"DIR"});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_TRUE(Has(after.out, "Glimbrel already serving")) << after.out;
    EXPECT_TRUE(Has(after.out, "        3 STORED.BIN")) << after.out;
  }
  EXPECT_TRUE(glimbrel_->Running());
}

}  // namespace
}  // namespace e2e
