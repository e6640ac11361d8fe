// build/amiga/GWS on an emulated Amiga (FS-UAE with its free built-in ROM)
// against the real build/glimbrel over the virtual cable. The Amiga's hard
// disk is a host directory: S/Startup-Sequence runs a script of GWS
// commands, each writing its output to a file there, and every byte is
// compared here afterwards. Glimbrel is started first, so it waits through
// the ROM's boot log on the line. Skipped without fs-uae or the Amiga build.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/amiga_bench.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"

namespace e2e {
namespace {

constexpr int64_t kLimitMs = 240000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The Amiga on the cable's end A, Glimbrel on end B serving drive().
class GwsEmulator : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = AmigaBenchMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(mkdir(drive().c_str(), 0755), 0);
    ASSERT_TRUE(bench_.Install("C/GWS", AmigaProgram("GWS")));
  }
  void TearDown() override {
    bench_.StopEmulator();
    if (glimbrel_ != nullptr) glimbrel_->Kill();
  }

  // The cable, then Glimbrel waiting at 300 baud on end B.
  void StartGlimbrel(const std::vector<std::string>& cable_args = {}) {
    std::string error;
    ASSERT_TRUE(bench_.StartCable(cable_args, &error)) << error;
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    glimbrel_ = StartGlimbrelPastItsStartScreen(
        {BuiltProgram("glimbrel"), "-v", "--com2=" + glimbrel_end(), "--drive=C:" + drive()}, spawn,
        &error);
    ASSERT_NE(glimbrel_, nullptr) << error;
  }

  // Boots the Amiga with |script| as its Startup-Sequence (a last line that
  // writes DH0:done is added) and waits for it; |while_running| is called
  // once the emulator has started.
  void Boot(const std::string& script, const std::function<void()>& while_running = nullptr) {
    ASSERT_TRUE(bench_.WriteFile("S/Startup-Sequence",
                                 "FailAt 30\n" + script + "Echo >DH0:done \"done\"\n"));
    std::string error;
    ASSERT_TRUE(bench_.StartEmulator(&error)) << error;
    if (while_running) while_running();
    ASSERT_TRUE(bench_.WaitForFile("done", kLimitMs))
        << "the Startup-Sequence did not finish\n" << Shown() << bench_.EmulatorLog();
  }

  std::string Hd(const std::string& name) const { return bench_.DiskPath(name); }
  std::string drive() const { return dir_.Path("drive"); }
  std::string amiga_end() { return bench_.cable().a(); }
  std::string glimbrel_end() { return bench_.cable().b(); }
  std::string Shown() const { return glimbrel_ != nullptr ? glimbrel_->Output() : ""; }

  ScopedTempDir dir_;
  AmigaBench bench_;
  std::unique_ptr<Process> glimbrel_;
};

// The first run sets the link up through the boot log; the second finds
// Glimbrel serving. A cable that corrupts above 38400 baud settles there.
struct SpeedCase {
  std::vector<std::string> cable_args;
  std::string speed;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.speed << " baud"; }

class GwsEmulatorSetUp : public GwsEmulator, public testing::WithParamInterface<SpeedCase> {};

TEST_P(GwsEmulatorSetUp, ThroughTheBootLogThenFindsGlimbrelServing) {
  ASSERT_NO_FATAL_FAILURE(StartGlimbrel(GetParam().cable_args));
  ASSERT_NO_FATAL_FAILURE(Boot("GWS >DH0:first PWD\nGWS >DH0:second PWD\nGWS >DH0:third QUIET QUIT\n"));
  EXPECT_EQ(FileAt(Hd("first")), "Link set up at " + GetParam().speed + " baud\nC:\\\n");
  EXPECT_EQ(FileAt(Hd("second")), "Glimbrel already serving at " + GetParam().speed + " baud\nC:\\\n");
  EXPECT_EQ(FileAt(Hd("third")), "");
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs)) << "QUIT did not end Glimbrel";
  EXPECT_EQ(glimbrel_->exit_status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cables, GwsEmulatorSetUp,
                         testing::Values(SpeedCase{{}, "115200"},
                                         SpeedCase{{"--max-clean=38400"}, "38400"}),
                         [](const testing::TestParamInfo<SpeedCase>& p) {
                           return "At" + p.param.speed;
                         });

// One boot, a script of every command with its refusals, then both sides'
// files compared; the two quarter-mebibyte transfers are timed against
// glimbrel-ws over the same cable.
TEST_F(GwsEmulator, EveryCommandAndAQuarterMebibyteEachWay) {
  const std::string big_down = RandomBytes(256 * 1024, 21), big_up = RandomBytes(256 * 1024, 22);
  const std::string binary = RandomBytes(3000, 23);
  ASSERT_TRUE(dir_.WriteFile("drive/HELLO.TXT", "hello\r\n"));
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.BIN", big_down));
  ASSERT_TRUE(dir_.WriteFile("drive/TREE/SUB/DEEP/R.BIN", binary));
  ASSERT_TRUE(dir_.WriteFile("drive/TREE/EMPTY.TXT", ""));
  ASSERT_EQ(mkdir(dir_.Path("drive/TREE/NOTHING").c_str(), 0755), 0);
  ASSERT_TRUE(bench_.WriteFile("notes.txt", "one\ntwo\n"));
  ASSERT_TRUE(bench_.WriteFile("up.bin", big_up));
  ASSERT_TRUE(bench_.WriteFile("up/a.txt", "a\n"));
  ASSERT_TRUE(bench_.WriteFile("up/in/b.dat", binary));
  ASSERT_TRUE(bench_.WriteFile("up/in/empty", ""));
  ASSERT_EQ(mkdir(Hd("up/none").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(StartGlimbrel());

  struct Step {
    const char* command;
    const char* output;  // the whole output, after the set-up line
    int rc;
  } steps[] = {
      {"DIR", nullptr, 0},
      {"GET HELLO.TXT DH0:", "", 0},
      {"GET TREE DH0:", "", 0},
      {"CD TREE", "C:\\TREE\n", 0},
      {"CD NOWHERE", "C:\\TREE\nGWS: CD: remote directory cannot be entered\n", 10},
      {"CD C:\\", "C:\\\n", 0},
      {"PUT DH0:notes.txt NOTES.TXT TEXT", "", 0},
      {"PUT DH0:notes.txt NOTES.TXT NOREPLACE", "GWS: PUT: remote file exists and is protected\n", 10},
      {"PUT DH0:up", "", 0},
      {"MAKEDIR NEW", "", 0},
      {"MAKEDIR NEW", "GWS: MAKEDIR: remote directory cannot be made\n", 10},
      {"REMOVEDIR NEW", "", 0},
      {"REMOVEDIR TREE", "GWS: REMOVEDIR: remote directory cannot be removed\n", 10},
      {"DELETE NOTES.TXT", "", 0},
      {"DELETE NOTES.TXT", "GWS: DELETE: remote file cannot be deleted\n", 10},
      {"GET NOPE DH0:", "GWS: GET: remote object not found\n", 10},
      {"QUIET GET BIG.BIN DH0:BIG.BIN", "", 0},
      {"QUIET PUT DH0:up.bin UP.BIN", "", 0},
  };
  std::string script;
  int n = 0;
  for (const Step& s : steps) {
    script += "Echo >DH0:begin" + std::to_string(n) + " \"\"\n";
    script += "GWS >DH0:out" + std::to_string(n) + " " + s.command + "\n";
    script += "Echo >DH0:rc" + std::to_string(n) + " \"$RC\"\n";
    ++n;
  }
  // The start of each of the two big transfers and its end, as seen here.
  const int get_step = n - 2, put_step = n - 1;
  std::string begin_get = Hd("begin" + std::to_string(get_step));
  std::string begin_put = Hd("begin" + std::to_string(put_step));
  std::string end_put = Hd("rc" + std::to_string(put_step));
  std::chrono::steady_clock::time_point t[3];
  std::thread watch([&] {
    const std::string* marks[3] = {&begin_get, &begin_put, &end_put};
    for (int i = 0; i < 3; ++i) {
      WaitForPath(*marks[i], kLimitMs);
      t[i] = std::chrono::steady_clock::now();
    }
  });
  Boot(script);
  watch.join();
  ASSERT_FALSE(HasFatalFailure());

  n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.command);
    std::string out = FileAt(Hd("out" + std::to_string(n)));
    const std::string setup = n == 0 ? "Link set up at 115200 baud\n" : "Glimbrel already serving at 115200 baud\n";
    if (std::string(s.command).rfind("QUIET", 0) == 0) {
      EXPECT_EQ(out, s.output);
    } else if (s.output != nullptr) {
      EXPECT_EQ(out, setup + s.output);
    } else {
      EXPECT_NE(out.find("   262144 BIG.BIN"), std::string::npos) << out;
      EXPECT_NE(out.find("D         TREE"), std::string::npos) << out;
    }
    EXPECT_EQ(FileAt(Hd("rc" + std::to_string(n))), std::to_string(s.rc) + "\n");
    ++n;
  }

  EXPECT_EQ(FileAt(Hd("HELLO.TXT")), "hello\r\n");
  EXPECT_EQ(FileAt(Hd("TREE/SUB/DEEP/R.BIN")), binary);
  EXPECT_EQ(FileAt(Hd("TREE/EMPTY.TXT")), "");
  EXPECT_TRUE(PathExists(Hd("TREE/NOTHING")));
  EXPECT_TRUE(FileAt(Hd("BIG.BIN")) == big_down);
  EXPECT_TRUE(FileAt(drive() + "/UP.BIN") == big_up);
  EXPECT_FALSE(PathExists(drive() + "/NOTES.TXT"));
  EXPECT_FALSE(PathExists(drive() + "/NEW"));
  EXPECT_EQ(FileAt(drive() + "/up/a.txt"), "a\n");
  EXPECT_EQ(FileAt(drive() + "/up/in/b.dat"), binary);
  EXPECT_EQ(FileAt(drive() + "/up/in/empty"), "");
  EXPECT_TRUE(PathExists(drive() + "/up/none"));

  // Figures for the record, not a pass mark: the same two transfers by
  // glimbrel-ws over the same cable, once the Amiga is off it. Each run
  // includes a program start and the probes that find Glimbrel serving.
  ASSERT_TRUE(bench_.StopEmulator(kLimitMs));
  double ws_s[2];
  const std::vector<std::string> ws_commands[2] = {
      {"get", "BIG.BIN", dir_.Path("ws.bin")}, {"put", Hd("up.bin"), "WSUP.BIN"}};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv = {BuiltProgram("glimbrel-ws"), "--line=" + amiga_end(), "--quiet"};
    argv.insert(argv.end(), ws_commands[i].begin(), ws_commands[i].end());
    std::string error;
    auto began = std::chrono::steady_clock::now();
    std::unique_ptr<Process> ws = Process::Start(argv, SpawnOptions{}, &error);
    ASSERT_NE(ws, nullptr) << error;
    ASSERT_TRUE(ws->Wait(kLimitMs));
    EXPECT_EQ(ws->exit_status(), 0) << ws->Errors();
    ws_s[i] = Seconds(began, std::chrono::steady_clock::now());
  }
  EXPECT_TRUE(FileAt(dir_.Path("ws.bin")) == big_down);
  const double get_s = Seconds(t[0], t[1]), put_s = Seconds(t[1], t[2]);
  RecordProperty("gws_get_256k_share_of_glimbrel_ws", std::to_string(ws_s[0] / get_s));
  RecordProperty("gws_put_256k_share_of_glimbrel_ws", std::to_string(ws_s[1] / put_s));
  std::printf("256 KiB in the emulator: GWS GET %.1f s, PUT %.1f s; glimbrel-ws %.1f s, %.1f s: "
              "GWS gets %.0f %% and %.0f %% of glimbrel-ws's rate\n",
              get_s, put_s, ws_s[0], ws_s[1], 100 * ws_s[0] / get_s, 100 * ws_s[1] / put_s);
}

// The bytes of |path| so far, -1 while it does not exist.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The cable is cut in the middle of a fetch: GWS fails the link and leaves
// neither the file nor its temporary behind, and once the cable is back a
// later run in the same boot finds Glimbrel still serving. The cut is made at
// Glimbrel's end: on the Amiga a cut cable is silence, and a hang-up of the
// Amiga's end would end the emulator itself (FS-UAE quits when its serial
// port's device goes away). The script waits for DH0:restored, written here
// once Glimbrel has its device back.
TEST_F(GwsEmulator, ACutCableDuringAFetchLeavesNoHalfFileAndGlimbrelServing) {
  const std::string big = RandomBytes(1024 * 1024, 31);
  ASSERT_TRUE(dir_.WriteFile("drive/BIG.BIN", big));
  ASSERT_TRUE(dir_.WriteFile("drive/HELLO.TXT", "hello\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartGlimbrel());
  const std::string part = Hd("BIG.BIN.gws-part");
  const std::string script =
      "GWS >DH0:cut QUIET GET BIG.BIN DH0:BIG.BIN\n"
      "Echo >DH0:rc \"$RC\"\n"
      // The host sees a file the Amiga writes as soon as it is made, before
      // its bytes: a mark made after rc is closed says rc is whole.
      "Echo >DH0:rc-written \"\"\n"
      "Lab wait\n"
      "If NOT EXISTS DH0:restored\n"
      "  Skip wait BACK\n"
      "EndIf\n"
      "GWS >DH0:after PWD\n"
      "GWS >DH0:get QUIET GET HELLO.TXT DH0:\n";
  ASSERT_NO_FATAL_FAILURE(Boot(script, [&] {
    // Cut once a good part of the file has arrived, well before its end.
    for (int64_t waited = 0; SizeOf(part) < 128 * 1024; waited += 10) {
      ASSERT_LT(waited, kLimitMs) << "the fetch never got going\n" << Shown();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t mark = glimbrel_->OutputSize();
    ASSERT_TRUE(bench_.cable().HangUp('B'));
    ASSERT_NE(glimbrel_->WaitForOutput("Device " + glimbrel_end() + " Gone", kLimitMs, mark),
              std::string::npos)
        << Shown();
    ASSERT_TRUE(WaitForPath(Hd("rc-written"), kLimitMs)) << "GWS did not give up\n" << Shown();
    EXPECT_EQ(FileAt(Hd("rc")), "20\n");
    EXPECT_NE(FileAt(Hd("cut")).find("GWS: GET: "), std::string::npos) << FileAt(Hd("cut"));
    EXPECT_FALSE(PathExists(part));
    EXPECT_FALSE(PathExists(Hd("BIG.BIN")));
    mark = glimbrel_->OutputSize();
    ASSERT_TRUE(bench_.cable().Restore('B'));
    ASSERT_NE(glimbrel_->WaitForOutput("Device " + glimbrel_end() + " Back", kLimitMs, mark),
              std::string::npos)
        << Shown();
    EXPECT_FALSE(PathExists(Hd("after"))) << "the script did not wait for the cable";
    ASSERT_TRUE(bench_.WriteFile("restored", ""));
  }));
  EXPECT_EQ(FileAt(Hd("after")), "Glimbrel already serving at 115200 baud\nC:\\\n") << Shown();
  EXPECT_EQ(FileAt(Hd("get")), "");
  EXPECT_EQ(FileAt(Hd("HELLO.TXT")), "hello\r\n");
  EXPECT_FALSE(PathExists(part));
  EXPECT_FALSE(PathExists(Hd("BIG.BIN")));
  EXPECT_TRUE(glimbrel_->Running());
  EXPECT_TRUE(FileAt(drive() + "/BIG.BIN") == big);
}

}  // namespace
}  // namespace e2e
