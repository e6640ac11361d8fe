// build/glimbrel as a user meets it: its help, its option errors, a device it
// cannot have, its start screen on a terminal, and the terminal it gives back
// whichever way it ends.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/linux_serial_line.h"
#include "tests/support/harness.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace e2e {
namespace {

// Generous: the machine may be loaded, and sanitizer builds are slow.
constexpr int64_t kLimitMs = 30000;

// What xterm's terminfo entry gives for the screen changes.
constexpr char kEnterAlternate[] = "\x1b[?1049h";
constexpr char kLeaveAlternate[] = "\x1b[?1049l";
constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";

constexpr char kSevenTexts[] =
    "\nGlimbrel V2.0 Beta.\n\n"
    "Connects an Amiga and an IBM PC or compatible via a 3 wire null\n"
    "modem serial cable\n"
    "Another program should also run on the Amiga\n\n"
    "Options:\n"
    "        -v or -V   This will make the program verbose\n\n"
    "        -1 or -2   Use serial port 1 or 2. Default is port 2\n\n";
constexpr char kPrompt[] = "Press Return Key To Begin:";
// A terminal shows line ends as CR LF; the pipes get them as written.
constexpr char kBreakMessage[] = "Glimbrel: User Break Encountered... Quitting";
constexpr char kBackgroundRow[] =
    "IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM";

// A serial device for the program: a pty whose other end the test holds.
class DevicePty {
 public:
  DevicePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
      return;
    path_ = name;
  }
  ~DevicePty() {
    if (master_ >= 0) close(master_);
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }

 private:
  int master_ = -1;
  std::string path_;
};

std::unique_ptr<Process> Start(const std::vector<std::string>& args, bool on_pty,
                               std::string* error) {
  std::vector<std::string> argv = {BuiltProgram("glimbrel")};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.on_pty = on_pty;
  options.rows = 25;
  options.cols = 80;
  options.env = {"TERM=xterm"};
  return Process::Start(argv, options, error);
}

// Runs the program to its end on pipes; its exit status.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished RunToEnd(const std::vector<std::string>& args) {
  Finished result;
  std::string error;
  std::unique_ptr<Process> p = Start(args, false, &error);
  if (p == nullptr) {
    ADD_FAILURE() << error;
    return result;
  }
  p->CloseInput();
  if (!p->Wait(kLimitMs)) {
    ADD_FAILURE() << "glimbrel did not end";
    return result;
  }
  p->WaitForOutputEnd(kLimitMs);
  result.status = p->exit_status();
  result.out = p->Output();
  result.err = p->Errors();
  return result;
}

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// The modes a new terminal starts with, as the program's had before it ran.
termios FreshTerminalModes() {
  termios modes = {};
  DevicePty fresh;
  EXPECT_EQ(tcgetattr(fresh.master(), &modes), 0);
  return modes;
}

// The screen was given back: every alternate-screen entry and cursor hiding
// is followed by its undoing. In verbose mode the log stays on the user's own
// screen, which is never left, so that the scrollback keeps it.
void ExpectTerminalGivenBack(const std::string& shown, bool verbose = false) {
  if (verbose) {
    EXPECT_EQ(shown.find(kEnterAlternate), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kHideCursor), std::string::npos) << shown;
    return;
  }
  size_t entered = shown.rfind(kEnterAlternate);
  ASSERT_NE(entered, std::string::npos) << "the text screen was never taken";
  size_t left = shown.rfind(kLeaveAlternate);
  ASSERT_NE(left, std::string::npos) << "the alternate screen was never left";
  EXPECT_GT(left, entered);
  size_t hidden = shown.rfind(kHideCursor);
  size_t shown_again = shown.rfind(kShowCursor);
  ASSERT_NE(shown_again, std::string::npos) << "the cursor was never shown again";
  if (hidden != std::string::npos) {
    EXPECT_GT(shown_again, hidden);
  }
}

// The program's terminal, opened by the test through the path of its
// standard input, so that its modes can be read before and after.
class ProgramTerminal {
 public:
  explicit ProgramTerminal(pid_t pid) {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return;
    fd_ = open(std::string(target, static_cast<size_t>(n)).c_str(),
               O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~ProgramTerminal() {
    if (fd_ >= 0) close(fd_);
  }
  bool Modes(termios* modes) const { return fd_ >= 0 && tcgetattr(fd_, modes) == 0; }

 private:
  int fd_ = -1;
};

// How often the process has gone to sleep and been woken, from /proc.
long Wakeups(pid_t pid) {
  std::string status;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/status", &status)) return -1;
  size_t at = status.find("voluntary_ctxt_switches:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
}

// Passed over as the old rule would, "-drive=DIR" would serve the directory
// Glimbrel was started in, writable: refused before anything is touched.
TEST(ProgramOptions, OurLongOptionsWithOneDashAreRefusedWithTheOneMeant) {
  Finished run = RunToEnd({"-com2=/nonexistent/ttyNONE", "-drive=C:/srv/share",
                           "--com2=/nonexistent/ttyNONE"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "glimbrel: option '-com2=/nonexistent/ttyNONE' has one dash: did you mean "
            "--com2=/nonexistent/ttyNONE?\n");
  EXPECT_EQ(run.out, "");
}

TEST(ProgramHelp, HelpTextExitZeroAndNothingElse) {
  for (const char* ask : {"?", "/?", "?x", "/?abc", "--help", "-h"}) {
    Finished run = RunToEnd({ask, "--com2=/nonexistent/ttyNONE"});
    EXPECT_EQ(run.status, 0) << ask;
    EXPECT_EQ(run.out.rfind(kSevenTexts, 0), 0u) << ask << ": " << run.out;
    EXPECT_NE(run.out.find("--drive=L:DIR"), std::string::npos) << ask;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << ask;
    // The device is not even looked at.
    EXPECT_EQ(run.err, "") << ask;
  }
}

TEST(ProgramOptions, BadOptionsAreOneLineAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"--bogus"}, "glimbrel: unknown option '--bogus' (try --help)\n"},
           {{"-v", "--com3=/dev/ttyS2"}, "glimbrel: unknown option '--com3=/dev/ttyS2' (try --help)\n"},
           {{"--com2="}, "glimbrel: option '--com2=' needs a device\n"},
           {{"--drive=/tmp"}, "glimbrel: option '--drive=/tmp' must be --drive=L:DIR\n"},
           // Told before the device is looked at.
           {{"--drive=D:/nonexistent/dir", "--com2=/nonexistent/ttyNONE"},
            "glimbrel: option '--drive=D:/nonexistent/dir': cannot open directory "
            "/nonexistent/dir: No such file or directory\n"},
           {{"--drive=D:/tmp", "--drive=d:/"},
            "glimbrel: option '--drive=D:/': drive D: is given twice\n"},
           {{"--drive-ro=D:/nonexistent/dir", "--com2=/nonexistent/ttyNONE"},
            "glimbrel: option '--drive-ro=D:/nonexistent/dir': cannot open directory "
            "/nonexistent/dir: No such file or directory\n"},
           {{"--drive=D:/tmp", "--drive-ro=d:/"},
            "glimbrel: option '--drive-ro=D:/': drive D: is given twice\n"}}) {
    Finished run = RunToEnd(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ProgramDevice, ADeviceThatCannotBeOpenedIsNamedAndExitsOne) {
  Finished com2 = RunToEnd({"--com2=/nonexistent/ttyNONE"});
  EXPECT_EQ(com2.status, 1);
  EXPECT_EQ(com2.err, "glimbrel: cannot open /nonexistent/ttyNONE (COM2): No such file or directory\n");
  EXPECT_EQ(com2.out, "");

  // -1 picks COM1's device; COM2's is then not touched.
  Finished com1 = RunToEnd({"-1", "--com1=/nonexistent/ttyONE", "--com2=/dev/null"});
  EXPECT_EQ(com1.status, 1);
  EXPECT_EQ(com1.err, "glimbrel: cannot open /nonexistent/ttyONE (COM1): No such file or directory\n");

  // Something that is no serial device at all.
  Finished not_tty = RunToEnd({"--com2=/dev/null"});
  EXPECT_EQ(not_tty.status, 1);
  EXPECT_EQ(not_tty.err, "glimbrel: cannot open /dev/null (COM2): not a serial device\n");
}

TEST(ProgramDevice, TheScreenIsNotTouchedWhenTheDeviceCannotBeHad) {
  std::string error;
  std::unique_ptr<Process> p = Start({"-v", "--com2=/nonexistent/ttyNONE"}, true, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_TRUE(p->Wait(kLimitMs));
  p->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(p->exit_status(), 1);
  std::string shown = p->Output();
  EXPECT_NE(shown.find("cannot open /nonexistent/ttyNONE (COM2)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

TEST(ProgramDevice, ASecondGlimbrelOnTheSameDeviceIsRefused) {
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::string error;
  std::unique_ptr<Process> first = Start({"--com2=" + device.path()}, true, &error);
  ASSERT_NE(first, nullptr) << error;
  ASSERT_NE(first->WaitForOutput(kPrompt, kLimitMs), std::string::npos) << first->Output();

  Finished second = RunToEnd({"--com2=" + device.path()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "glimbrel: cannot open " + device.path() +
                            " (COM2): the device is in use by another program\n");
  EXPECT_EQ(second.out, "");

  // The first goes on undisturbed.
  EXPECT_TRUE(first->Running());
  ASSERT_TRUE(first->Signal(SIGTERM));
  ASSERT_TRUE(first->Wait(kLimitMs));
  EXPECT_EQ(first->exit_status(), 0);
}

// How a run is ended from outside, and whether Return was pressed first.
struct BreakCase {
  const char* name;
  int signal_number;  // 0: Ctrl-C typed at the terminal
  bool press_return;
  bool verbose;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class ProgramBreak : public testing::TestWithParam<BreakCase> {};

TEST_P(ProgramBreak, EndsWithTheMessageStatusZeroAndTheTerminalAsItWas) {
  const BreakCase& c = GetParam();
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::vector<std::string> args = {"--com2=" + device.path()};
  if (c.verbose) args.insert(args.begin(), "-v");
  std::string error;
  std::unique_ptr<Process> p = Start(args, true, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_NE(p->WaitForOutput(kPrompt, kLimitMs), std::string::npos) << p->Output();
  ProgramTerminal terminal(p->pid());
  termios before = {};
  ASSERT_TRUE(terminal.Modes(&before));

  std::string shown = p->Output();
  // The idle display takes the text screen; the verbose log stays on the
  // user's own screen, line by line.
  size_t screen = 0;
  if (c.verbose) {
    EXPECT_EQ(shown.find(kEnterAlternate), std::string::npos) << shown;
  } else {
    screen = shown.find(kEnterAlternate);
    ASSERT_NE(screen, std::string::npos) << "no text screen";
    EXPECT_NE(shown.find(kHideCursor, screen), std::string::npos);
  }
  EXPECT_EQ(shown.find("Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)", screen),
            shown.find("Glimbrel"))
      << "the start screen comes first: " << shown;
  EXPECT_NE(shown.find("Using Serial Port 2", screen), std::string::npos);
  EXPECT_NE(shown.find("Press Control-Break To Quit", screen), std::string::npos);
  // Nothing of the log before Return; a pty has no low-latency setting to
  // tell of, neither before nor after it.
  EXPECT_EQ(shown.find("main(): "), std::string::npos) << shown;

  if (c.press_return) {
    size_t mark = p->OutputSize();
    ASSERT_TRUE(p->Send("\r"));
    const char* next = c.verbose ? "main(): Getting Communication Parameters..." : kBackgroundRow;
    ASSERT_NE(p->WaitForOutput(next, kLimitMs, mark), std::string::npos) << p->Output();
  }

  size_t mark = p->OutputSize();
  if (c.signal_number == 0) {
    ASSERT_TRUE(p->Send("\x03"));
  } else {
    ASSERT_TRUE(p->Signal(c.signal_number));
  }
  ASSERT_TRUE(p->Wait(kLimitMs)) << "still running after the break";
  EXPECT_EQ(p->exit_status(), 0);
  EXPECT_EQ(p->term_signal(), 0);
  ASSERT_NE(p->WaitForOutput(kBreakMessage, kLimitMs, mark), std::string::npos) << p->Output();
  shown = p->Output();
  ExpectTerminalGivenBack(shown, c.verbose);
  // The farewell goes on the user's own screen, after leaving ours.
  if (!c.verbose) {
    EXPECT_GT(shown.rfind(kBreakMessage), shown.rfind(kLeaveAlternate));
  } else {
    EXPECT_EQ(shown.find("Low-Latency"), std::string::npos) << shown;
  }

  termios after = {};
  ASSERT_TRUE(terminal.Modes(&after));
  EXPECT_TRUE(SameModes(before, after));
  EXPECT_TRUE(SameModes(FreshTerminalModes(), after));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProgramBreak,
    testing::Values(BreakCase{"CtrlCAtThePrompt", 0, false, false},
                    BreakCase{"SigtermAtThePrompt", SIGTERM, false, false},
                    BreakCase{"SighupAtThePrompt", SIGHUP, false, true},
                    BreakCase{"CtrlCWhileIdle", 0, true, false},
                    BreakCase{"SigtermWhileIdle", SIGTERM, true, false},
                    BreakCase{"SighupWhileIdle", SIGHUP, true, false},
                    BreakCase{"SigintVerboseWhileWaiting", SIGINT, true, true}),
    [](const testing::TestParamInfo<BreakCase>& param_info) { return std::string(param_info.param.name); });

TEST(ProgramNohup, AHangUpIgnoredAtTheStartStaysIgnored) {
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  // As nohup starts it: the program inherits the ignored hang-up.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
  std::string error;
  std::unique_ptr<Process> p = Start({"-v", "--com2=" + device.path()}, false, &error);
  sigaction(SIGHUP, &previous, nullptr);
  ASSERT_NE(p, nullptr) << error;
  p->CloseInput();
  ASSERT_NE(p->WaitForOutput("main(): Getting Communication Parameters...", kLimitMs),
            std::string::npos);
  ASSERT_TRUE(p->Signal(SIGHUP));
  EXPECT_FALSE(p->Wait(1000)) << "ended by an ignored hang-up";
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
  EXPECT_NE(p->WaitForOutput(kBreakMessage, kLimitMs), std::string::npos);
}

class ProgramCrash : public testing::TestWithParam<int> {};

TEST_P(ProgramCrash, ACrashGivesTheTerminalBackBeforeTheEnd) {
  // No core file from the crash (the limit passes to the program).
  struct rlimit no_core = {0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::string error;
  std::unique_ptr<Process> p = Start({"--com2=" + device.path()}, true, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_NE(p->WaitForOutput(kPrompt, kLimitMs), std::string::npos);
  ASSERT_TRUE(p->Send("\r"));
  ASSERT_NE(p->WaitForOutput(kBackgroundRow, kLimitMs), std::string::npos);
  ASSERT_TRUE(p->Signal(GetParam()));
  ASSERT_TRUE(p->Wait(kLimitMs));
  // Ended by the signal (a sanitizer build reports it and exits instead).
  EXPECT_TRUE(p->term_signal() != 0 || p->exit_status() != 0);
  p->WaitForOutputEnd(kLimitMs);
  ExpectTerminalGivenBack(p->Output());
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramCrash, testing::Values(SIGSEGV, SIGABRT, SIGQUIT),
                         [](const testing::TestParamInfo<int>& param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

TEST(ProgramStop, CtrlZGivesTheScreenBackAndItComesBackAfter) {
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::string error;
  std::unique_ptr<Process> p = Start({"--com2=" + device.path()}, true, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_NE(p->WaitForOutput(kPrompt, kLimitMs), std::string::npos);
  ASSERT_TRUE(p->Send("\r"));
  ASSERT_NE(p->WaitForOutput(kBackgroundRow, kLimitMs), std::string::npos);
  size_t mark = p->OutputSize();
  ASSERT_TRUE(p->Send("\x1a"));
  // With no shell to take the terminal the stop is skipped by the kernel,
  // but the screen goes and comes back all the same.
  size_t left = p->WaitForOutput(kLeaveAlternate, kLimitMs, mark);
  ASSERT_NE(left, std::string::npos) << p->Output().substr(mark);
  if (!p->Running()) FAIL() << "ended by the stop";
  kill(p->pid(), SIGCONT);
  size_t back = p->WaitForOutput(kEnterAlternate, kLimitMs, left);
  ASSERT_NE(back, std::string::npos);
  // Drawn again from what it held, the cursor hidden again.
  ASSERT_NE(p->WaitForOutput(kBackgroundRow, kLimitMs, back), std::string::npos);
  EXPECT_NE(p->Output().find(kHideCursor, back), std::string::npos);
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
  // The farewell comes last: everything before it has been read.
  ASSERT_NE(p->WaitForOutput(kBreakMessage, kLimitMs, back), std::string::npos);
  ExpectTerminalGivenBack(p->Output());
}

TEST(ProgramIdle, TheIdleDisplayMovesWhileTheWaitCostsAlmostNothing) {
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::string error;
  std::unique_ptr<Process> p = Start({"--com2=" + device.path()}, true, &error);
  ASSERT_NE(p, nullptr) << error;
  ASSERT_NE(p->WaitForOutput(kPrompt, kLimitMs), std::string::npos);
  ASSERT_TRUE(p->Send("\r"));
  ASSERT_NE(p->WaitForOutput(kBackgroundRow, kLimitMs), std::string::npos);

  // The spinner turns: the output keeps growing while nothing arrives.
  size_t mark = p->OutputSize();
  ASSERT_NE(p->WaitForOutput("|", kLimitMs, mark), std::string::npos);
  long wakeups_before = Wakeups(p->pid());
  double cpu_before = CpuSeconds(p->pid());
  auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu = CpuSeconds(p->pid()) - cpu_before;
  long wakeups = Wakeups(p->pid()) - wakeups_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_GT(p->OutputSize(), mark + 20);
  ASSERT_GE(cpu_before, 0);
  // A wait that spun would take the whole core; the drawing takes little.
  EXPECT_LT(cpu / wall, 0.10) << "CPU share while idle: " << cpu / wall;
  // One wake-up per 45 ms step, and a few for the drawing: a wait that polled
  // in short steps would wake hundreds of times a second.
  ASSERT_GE(wakeups_before, 0);
  EXPECT_LT(static_cast<double>(wakeups) / wall, 100.0) << wakeups << " wake-ups in " << wall << " s";
  std::printf("glimbrel while idle: %.2f%% of a core, %.1f wake-ups a second\n",
              100.0 * cpu / wall, static_cast<double>(wakeups) / wall);

  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  EXPECT_EQ(p->exit_status(), 0);
}

TEST(ProgramPlain, NoEscapeCodesWhenTheOutputIsNoTerminal) {
  DevicePty device;
  ASSERT_FALSE(device.path().empty());
  std::string error;
  std::unique_ptr<Process> p = Start({"-v", "--com2=" + device.path()}, false, &error);
  ASSERT_NE(p, nullptr) << error;
  // As a service started with no input: the end of input stands for Return.
  p->CloseInput();
  ASSERT_NE(p->WaitForOutput("main(): Getting Communication Parameters...", kLimitMs),
            std::string::npos)
      << p->Output();
  ASSERT_TRUE(p->Signal(SIGTERM));
  ASSERT_TRUE(p->Wait(kLimitMs));
  p->WaitForOutputEnd(kLimitMs);
  EXPECT_EQ(p->exit_status(), 0);
  std::string out = p->Output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // The start screen comes first, and a pty has no low-latency setting.
  EXPECT_EQ(out.find("Low-Latency"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n"
                     "\nUsing Serial Port 2\n"
                     "Press Control-Break To Quit\n\n"
                     "Press Return Key To Begin:\n"
                     "main(): Getting Communication Parameters...", 0),
            0u)
      << out;
  EXPECT_NE(out.find(kBreakMessage), std::string::npos) << out;
  // The operator's summary alone goes to stderr (not the terminal here),
  // never on the screen's lines.
  EXPECT_EQ(p->Errors(), "glimbrel: Glimbrel " GLIMBREL_VERSION " on " + device.path() +
                             " (COM2), drives C: " + std::filesystem::current_path().string() +
                             "\n");
  EXPECT_EQ(out.find("glimbrel: "), std::string::npos) << out;
}

// Glimbrel on a terminal, serving a temporary drive on end A of the cable,
// and the workstation on end B.
class ProgramSession : public testing::Test {
 protected:
  void Begin(bool verbose) {
    std::string error;
    ASSERT_TRUE(cable_.Start({}, &error)) << error;
    ASSERT_TRUE(dir_.WriteFile("drive/NOTES.TXT", "notes\n"));
    std::vector<std::string> args = {"--com2=" + cable_.a(), "--drive=C:" + dir_.Path("drive")};
    if (verbose) args.insert(args.begin(), "-v");
    glimbrel_ = Start(args, true, &error);
    ASSERT_NE(glimbrel_, nullptr) << error;
    ASSERT_NE(glimbrel_->WaitForOutput(kPrompt, kLimitMs), std::string::npos);
    terminal_ = std::make_unique<ProgramTerminal>(glimbrel_->pid());
    ASSERT_TRUE(terminal_->Modes(&modes_before_));
    ASSERT_TRUE(glimbrel_->Send("\r"));
    line_ = LinuxSerialLine::Open(cable_.b(), "workstation end", &error);
    ASSERT_NE(line_, nullptr) << error;
    ws_.line = line_.get();
    ws_.clock = &SystemClock();
    ws_.connect_timeout_us = 120'000'000;
    WsResult r = Connect(ws_);
    ASSERT_TRUE(r.ok()) << r.message << "\n" << glimbrel_->Output();
  }
  void TearDown() override {
    if (glimbrel_ != nullptr) glimbrel_->Kill();
    ws_.line = nullptr;
    line_.reset();
  }
  void ExpectListing() {
    std::vector<std::string> lines;
    WsResult r = ListRemoteDirectory(ws_, &lines);
    ASSERT_TRUE(r.ok()) << r.message << "\n" << glimbrel_->Output();
    bool found = false;
    for (const std::string& line : lines) found |= line.find("NOTES.TXT") != std::string::npos;
    EXPECT_TRUE(found);
  }

  Cable cable_;
  ScopedTempDir dir_;
  std::unique_ptr<Process> glimbrel_;
  std::unique_ptr<ProgramTerminal> terminal_;
  termios modes_before_ = {};
  std::unique_ptr<LinuxSerialLine> line_;
  Workstation ws_;
};

class ProgramQuit : public ProgramSession, public testing::WithParamInterface<bool> {};

TEST_P(ProgramQuit, TheQuitCommandEndsTheRunAndGivesTheTerminalBack) {
  const bool verbose = GetParam();
  Begin(verbose);
  ExpectListing();
  WsResult r = QuitRemote(ws_);
  ASSERT_TRUE(r.ok()) << r.message;
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs));
  EXPECT_EQ(glimbrel_->exit_status(), 0);
  ASSERT_NE(glimbrel_->WaitForOutput("Glimbrel: Quitted", kLimitMs), std::string::npos);
  std::string shown = glimbrel_->Output();
  ExpectTerminalGivenBack(shown, verbose);
  if (verbose) {
    // The whole log is still there above the farewell: nothing cleared it.
    const size_t quit = shown.find("main(): Command Received: Quiting...");
    EXPECT_NE(quit, std::string::npos) << shown;
    EXPECT_GT(shown.rfind("Glimbrel: Quitted"), quit);
    EXPECT_EQ(shown.find("\x1b[H\x1b[2J"), std::string::npos) << shown;
  } else {
    EXPECT_GT(shown.rfind("Glimbrel: Quitted"), shown.rfind(kLeaveAlternate));
    EXPECT_EQ(shown.find("main(): "), std::string::npos);
  }
  termios after = {};
  ASSERT_TRUE(terminal_->Modes(&after));
  EXPECT_TRUE(SameModes(modes_before_, after));
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgramQuit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Verbose" : "IdleDisplay");
                         });

TEST_F(ProgramSession, ADeviceThatGoesAwayAndComesBackIsServedAgain) {
  Begin(true);
  ExpectListing();
  size_t mark = glimbrel_->OutputSize();
  ASSERT_TRUE(cable_.HangUp('A'));
  ASSERT_TRUE(cable_.Restore('A'));
  // The workstation's own end was not touched; Glimbrel finds its device
  // again and goes back to waiting for a command.
  ExpectListing();
  EXPECT_TRUE(glimbrel_->Running());
  std::string shown = glimbrel_->Output();
  size_t gone = shown.find("Gone, Waiting For It", mark);
  EXPECT_NE(gone, std::string::npos) << shown.substr(mark);
  EXPECT_NE(shown.find("Back At", gone), std::string::npos) << shown.substr(mark);
  EXPECT_NE(shown.find("main(): Command Received: DIR...", mark), std::string::npos);
  ASSERT_TRUE(glimbrel_->Signal(SIGTERM));
  ASSERT_TRUE(glimbrel_->Wait(kLimitMs));
  EXPECT_EQ(glimbrel_->exit_status(), 0);
  ASSERT_NE(glimbrel_->WaitForOutput(kBreakMessage, kLimitMs, mark), std::string::npos);
  ExpectTerminalGivenBack(glimbrel_->Output(), true);
}

}  // namespace
}  // namespace e2e
