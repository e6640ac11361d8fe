#include "console/main_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "platform/break_signal.h"
#include "platform/log_sink.h"
#include "platform/platform.h"
#include "platform/return_key.h"
#include "serial/link_settings.h"
#include "serial/port.h"
#include "setup/idle_display.h"
#include "setup/link_params.h"
#include "testing/fake_clock.h"
#include "testing/fake_console.h"
#include "testing/fake_log_sink.h"
#include "testing/fake_serial_line.h"
#include "testing/temp_pattern.h"

namespace {

// Everything the fake steps and the fake console do, in order.
std::vector<std::string> journal;
std::deque<int16_t> param_results;
std::deque<StatusCode> serial_results;
std::deque<uint8_t> command_keys;
StatusCode handler_status = 0;
void (*on_wait_for_return)() = nullptr;

void Note(const std::string& what) { journal.push_back(what); }

template <typename T>
T Next(std::deque<T>* results, const char* what) {
  if (results->empty()) {
    ADD_FAILURE() << "no more results scripted for " << what;
    std::abort();
  }
  T value = results->front();
  results->pop_front();
  return value;
}

void FakeFlushPort() { Note("flush"); }
void FakeFlushStrayInput() { Note("flush stray"); }
void FakeHookTimer() { Note("hook"); }
void FakeUnhookTimer() { Note("unhook"); }
int16_t FakeGetCommParams() {
  Note("params");
  return Next(&param_results, "GetCommParams");
}
StatusCode FakeSetSerial() {
  Note("serial");
  return Next(&serial_results, "SetSerial");
}
void FakeEstablishConnection() { Note("establish"); }
uint8_t FakeReceiveCommand() {
  Note("receive");
  return Next(&command_keys, "ReceiveCommand");
}
void FakeWaitForForeground() { Note("foreground"); }
void FakeWaitForReturn() {
  Note("return");
  if (on_wait_for_return != nullptr) on_wait_for_return();
}
StatusCode FakeQuit() {
  Note("quit");
  return 0;
}
StatusCode FakeHandler() {
  Note("handler");
  return handler_status;
}

// The real table's keys and log texts, its handlers played by the fakes.
std::array<CommandRow, kCommandRows> WithFakeHandlers() {
  std::array<CommandRow, kCommandRows> table;
  for (int i = 0; i < kCommandRows; ++i) {
    table[i] = CommandTable[i];
    if (table[i].action != nullptr)
      table[i].action = table[i].key == kKeyQuit ? FakeQuit : FakeHandler;
  }
  return table;
}
const std::array<CommandRow, kCommandRows> kTestTable = WithFakeHandlers();

MainLoopSteps TestSteps() {
  MainLoopSteps steps;
  steps.flushPort = FakeFlushPort;
  steps.flushStrayInput = FakeFlushStrayInput;
  steps.hookTimer = FakeHookTimer;
  steps.unhookTimer = FakeUnhookTimer;
  steps.getCommParams = FakeGetCommParams;
  steps.setSerial = FakeSetSerial;
  steps.establishConnection = FakeEstablishConnection;
  steps.receiveCommand = FakeReceiveCommand;
  steps.waitForReturn = FakeWaitForReturn;
  steps.waitForForeground = FakeWaitForForeground;
  steps.commandTable = kTestTable.data();
  steps.commandRows = kCommandRows;
  return steps;
}

class MainLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    journal.clear();
    param_results.clear();
    serial_results.clear();
    command_keys.clear();
    handler_status = 0;
    on_wait_for_return = nullptr;
    LinkSettings = LinkSettingsData{};
    IdleState = IdleStateData{};
    Platform.console = &console_;
    Platform.line = &line_;
    Platform.clock = &clock_;
  }
  void TearDown() override {
    Platform = PlatformServices{};
    LinkSettings = LinkSettingsData{};
  }
  std::vector<std::string> Without(const std::string& prefix) {
    std::vector<std::string> kept;
    for (const std::string& e : journal)
      if (e.rfind(prefix, 0) != 0) kept.push_back(e);
    return kept;
  }

  MainLoopSteps steps_ = TestSteps();
  FakeConsole console_;
  FakeClock clock_;
  FakeSerialLine line_{&clock_};
};

using Events = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

TEST_F(MainLoopTest, SetupRepeatsUntilExchangeAndNegotiationSucceedInOnePass) {
  LinkSettings.verbose = 1;
  param_results = {-1, 0, 0};
  serial_results = {18, 0};
  RunSetupLoop(steps_);
  EXPECT_EQ(Without("text:"), (Events{"flush stray", "params",                     //
                                      "flush stray", "params", "flush", "serial",  //
                                      "flush stray", "params", "flush", "serial"}));
  EXPECT_EQ(console_.output,
            "main(): Getting Communication Parameters... Failed\n"
            "main(): Getting Communication Parameters... Done\n"
            "main(): Error = 18\n"
            "main(): Getting Communication Parameters... Done\n");
}

TEST_F(MainLoopTest, OnlyMinusOneFailsTheExchange) {
  param_results = {1, -2};
  serial_results = {0};
  RunSetupLoop(steps_);
  EXPECT_EQ(Without("text:"), (Events{"flush stray", "params", "flush", "serial"}));
}

// An emulated Amiga's ROM writes its boot log (about 11 KB of text at 9600
// baud) while Glimbrel waits in its 300-baud parameter exchange, before the
// workstation can run. Answered one byte at a time that is six minutes of
// answers; the set-up loop drops what piled up meanwhile, so a workstation
// that starts right after the log is answered at once.
TEST_F(MainLoopTest, AWorkstationIsHeardPromptlyAfterABootLogOnTheLine) {
  std::string log = "[reset]\n";
  for (int line = 0; log.size() < 11086; ++line)
    log += "exec: Boot " + std::to_string(line) + ": Hunk loaded, resident module ok\n";
  log.resize(11086);
  constexpr int64_t kByteAt9600 = 1042;
  line_.Arrive(Bytes(log.begin(), log.end()), 0, kByteAt9600);
  const int64_t log_end = clock_.NowMicros() + static_cast<int64_t>(log.size()) * kByteAt9600;
  const int64_t workstation_start = log_end + 100000;

  // The workstation sends each byte once the one before was answered.
  const Bytes parameters = {'H', 9, 3, 3};
  size_t step = 0;
  int64_t done_at = -1;
  Bytes answers;
  line_.ArriveByte(parameters[0], workstation_start - clock_.NowMicros());
  line_.responder = [&](const uint8_t* data, size_t n) {
    if (clock_.NowMicros() < workstation_start || line_.PendingInput() != 0) return;
    answers.insert(answers.end(), data, data + n);
    if (++step < parameters.size())
      line_.ArriveByte(parameters[step], 1000);
    else
      done_at = clock_.NowMicros();
  };
  // A byte of the workstation's that was dropped goes again after its short
  // wait, as a workstation does when no answer comes.
  line_.starved = [&] { line_.ArriveByte(parameters[step], 500000); };
  LinkSettings.verbose = 1;
  steps_.getCommParams = GetCommParams;
  steps_.flushStrayInput = FlushStrayInput;
  steps_.flushPort = FlushPort;
  serial_results = {0};
  RunSetupLoop(steps_);
  line_.responder = nullptr;
  line_.starved = nullptr;

  EXPECT_EQ(answers, Bytes(4, DoneByte));
  EXPECT_EQ(LinkSettings.speedIndex, 9);
  EXPECT_EQ(LinkSettings.timeoutSeconds, 3);
  EXPECT_EQ(LinkSettings.retries, 3);
  EXPECT_GE(done_at, workstation_start);
  EXPECT_LT(done_at - workstation_start, 500000)
      << "answered " << (done_at - log_end) / 1000000 << " s after the log";
}

struct CommandCase {
  uint8_t key;
  StatusCode handler_status;
  const char* log;
  bool handler_runs;
  bool fails;
  bool keeps_running;
};

void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << "key " << static_cast<int>(c.key) << ", handler status " << c.handler_status;
}

class CommandDispatch : public MainLoopTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandDispatch, LogsRunsAndReports) {
  const CommandCase& c = GetParam();
  LinkSettings.verbose = 1;
  command_keys = {c.key};
  handler_status = c.handler_status;
  EXPECT_EQ(RunOneCommand(steps_), c.keeps_running);

  Events expected = {"establish", "receive"};
  if (c.handler_runs) expected.push_back(c.key == '1' ? "quit" : "handler");
  if (c.fails) expected.push_back("flush");
  EXPECT_EQ(Without("text:"), expected);
  EXPECT_EQ(console_.output, std::string("main(): Connection Established\n"
                                         "main(): Command Received: ") +
                                 c.log + (c.fails ? "main(): Failed\n\n" : "main(): Done\n\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CommandDispatch,
    testing::Values(CommandCase{0x00, 0, "Error In Command...\n", false, true, true},
                    CommandCase{'1', 0, "Quiting...\n", true, false, false},
                    CommandCase{'2', 0, "DIR...\n", true, false, true},
                    CommandCase{'3', 0, "ChangeDir...\n", true, false, true},
                    CommandCase{'4', 14, "SendToAmiga...\n", true, true, true},
                    CommandCase{'5', 0, "ReceiveFromAmiga...\n", true, false, true},
                    CommandCase{'6', 25, "MakeDir...\n", true, true, true},
                    CommandCase{'7', 0, "RemoveDir...\n", true, false, true},
                    CommandCase{'8', 27, "DeleteFile...\n", true, true, true},
                    CommandCase{'9', 0, "Unknown Command...\n", false, true, true},
                    CommandCase{'A', 0, "Unknown Command...\n", false, true, true},
                    // A time-out on the length byte comes back as key 13.
                    CommandCase{13, 0, "Unknown Command...\n", false, true, true},
                    CommandCase{0xFF, 0, "Unknown Command...\n", false, true, true}));

TEST_F(MainLoopTest, FailuresNeverEndTheCommandLoop) {
  command_keys = {'9', 0, '3', '1'};
  handler_status = 24;
  RunCommandLoop(steps_);
  EXPECT_EQ(Without("text:"),
            (Events{"establish", "receive", "flush", "establish", "receive", "flush",
                    "establish", "receive", "handler", "flush", "establish", "receive", "quit"}));
  // Not verbose: nothing is said about any of it.
  EXPECT_EQ(console_.output, "");
}

TEST_F(MainLoopTest, LookUpFindsEveryKeyAndDefaultsTheRest) {
  for (int key = 0; key < 256; ++key) {
    const CommandRow& row =
        LookUpCommand(kTestTable.data(), kCommandRows, static_cast<uint8_t>(key));
    bool known = key == 0 || (key >= '1' && key <= '8');
    EXPECT_EQ(&row == &UnknownCommandRow, !known) << key;
    if (known) {
      EXPECT_EQ(row.key, key);
    }
  }
  EXPECT_STREQ(UnknownCommandRow.logText, "Unknown Command...\n");
  EXPECT_EQ(UnknownCommandRow.action, nullptr);
}

TEST_F(MainLoopTest, WholeRunInOrderWithTheIdleBackground) {
  console_.journal = &journal;
  param_results = {0};
  serial_results = {0};
  command_keys = {'2', '1'};
  EXPECT_EQ(RunGlimbrel(steps_), 0);
  Events events = journal;
  // The background rows are many texts; one is enough to see its place.
  auto background = std::find(events.begin(), events.end(), "text:" + std::string(
      "IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM"));
  ASSERT_NE(background, events.end());
  const std::string row_text = *background;
  events.erase(std::remove(background + 1, events.end(), row_text), events.end());
  EXPECT_EQ(events,
            (Events{"foreground", "enter", "clear", "hook", "hide",
                    "text:Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n",
                    "text:\nUsing Serial Port 2\n", "text:Press Control-Break To Quit\n\n",
                    "text:Press Return Key To Begin:", "return", "clear", row_text,
                    "flush stray", "params", "flush", "serial",  //
                    "establish", "receive", "handler", "establish", "receive", "quit",
                    "unhook", "restore", "show", "clear", "text:Glimbrel: Quitted\n"}));
  EXPECT_FALSE(console_.in_text_mode);
  EXPECT_TRUE(console_.cursor_visible);
}

TEST_F(MainLoopTest, VerboseStartScreenNamesPortOneAndDrawsNoBackground) {
  LinkSettings.verbose = 1;
  LinkSettings.portIndex = 0;
  StartUp(steps_);
  EXPECT_EQ(console_.output,
            "Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n"
            "\nUsing Serial Port 1\n"
            "Press Control-Break To Quit\n\n"
            "Press Return Key To Begin:");
  EXPECT_EQ(console_.clears, 1);
  EXPECT_FALSE(console_.cursor_visible);
  // The log goes on the user's own screen, where the scrollback keeps it.
  EXPECT_FALSE(console_.in_text_mode);
}

class MainLoopLogFile : public MainLoopTest, public testing::WithParamInterface<bool> {};

TEST_P(MainLoopLogFile, KeepsTheStartScreenEveryLogLineAndTheFarewellVerboseOrNot) {
  LinkSettings.verbose = GetParam() ? 1 : 0;
  FakeLogSink log;
  Platform.log = &log;
  param_results = {-1, 0};
  serial_results = {0};
  command_keys = {'9', '1'};
  EXPECT_EQ(RunGlimbrel(steps_), 0);
  const std::string lines =
      "main(): Getting Communication Parameters... Failed\n"
      "main(): Getting Communication Parameters... Done\n"
      "main(): Connection Established\n"
      "main(): Command Received: Unknown Command...\n"
      "main(): Failed\n\n"
      "main(): Connection Established\n"
      "main(): Command Received: Quiting...\n"
      "main(): Done\n\n";
  // The prompt's line is ended where the user's Return ends it on screen.
  EXPECT_EQ(log.text,
            "Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n"
            "\nUsing Serial Port 2\n"
            "Press Control-Break To Quit\n\n"
            "Press Return Key To Begin:\n" +
                lines + "Glimbrel: Quitted\n");
  EXPECT_EQ(console_.output.find("main(): ") != std::string::npos, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, MainLoopLogFile, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "Verbose" : "IdleDisplay");
                         });

TEST_F(MainLoopTest, TheOperatorIsToldTheBaudRateAndEachFailedCommandInTheLogFileAlone) {
  LinkSettings.verbose = 1;
  FakeLogSink log;
  Platform.log = &log;
  param_results = {0, 0};
  serial_results = {kStatusNoSpeed, 0};
  LinkSettings.speedIndex = 7;
  LinkSettings.accessMode = 1;
  // The handler fails on a name; then a key no command has; then quit.
  handler_status = kStatusFileError;
  const char packet[] = "4NOTES.TXT";
  TransferBuffer[0] = sizeof packet - 1;
  std::memcpy(TransferBuffer + kNameArea, packet, sizeof packet - 1);
  command_keys = {'4', '9', '1'};
  EXPECT_EQ(RunGlimbrel(steps_), 0);
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "glimbrel: line speed 38400 baud (speed index 7), UART registers",
                "glimbrel: SendToAmiga 'NOTES.TXT' failed: the file cannot be found, opened, "
                "created or written, or is protected (status 14)",
                "glimbrel: a command failed: no command has the key 0x39 (status 1)",
            }));
  // The screen has its own lines only.
  EXPECT_EQ(console_.output.find("glimbrel: "), std::string::npos) << console_.output;
  EXPECT_NE(console_.output.find("main(): Error = 18\n"), std::string::npos) << console_.output;
}

TEST_F(MainLoopTest, TheLogFileKeepsTheBreakMessage) {
  FakeLogSink log;
  Platform.log = &log;
  on_wait_for_return = [] { BreakHandler(); };
  StartUp(steps_);
  SetBreakAction(nullptr);
  EXPECT_NE(log.text.find("Press Return Key To Begin:\nGlimbrel: User Break Encountered... Quitting\n"),
            std::string::npos)
      << log.text;
}

TEST_F(MainLoopTest, NoBackgroundWhenTheOutputIsNoTerminal) {
  console_.terminal = false;
  StartUp(steps_);
  EXPECT_EQ(console_.output.find("IBM"), std::string::npos);
}

TEST_F(MainLoopTest, BreakAtThePromptRestoresTheScreenAndStopsTheTicks) {
  console_.journal = &journal;
  on_wait_for_return = [] { BreakHandler(); };
  StartUp(steps_);
  auto at = std::find(journal.begin(), journal.end(), "return");
  ASSERT_NE(at, journal.end());
  Events after(at + 1, journal.end());
  after.resize(std::min<size_t>(after.size(), 5));
  EXPECT_EQ(after, (Events{"restore", "unhook", "show", "clear",
                           "text:\nGlimbrel: User Break Encountered... Quitting\n"}));
  SetBreakAction(nullptr);
}

// A console whose flushed text goes to stderr, where a death test sees it.
class StderrConsole : public FakeConsole {
 public:
  void Flush() override {
    ssize_t ignored = write(2, output.data(), output.size());
    (void)ignored;
    output.clear();
  }
};

TEST_F(MainLoopTest, SignalAtThePromptEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        StderrConsole console;
        Platform.console = &console;
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        if (dup2(fds[0], 0) < 0) _exit(3);
        static MainLoopSteps steps = TestSteps();
        steps.waitForReturn = [] {
          raise(SIGINT);
          WaitForReturnKey(0);
        };
        StartUp(steps);
        _exit(4);  // not reached: the break ends the run
      },
      testing::ExitedWithCode(0), "Press Return Key To Begin:\nGlimbrel: User Break Encountered");
}

TEST_F(MainLoopTest, SigtermAndSighupAreBreaksToo) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          StderrConsole console;
          Platform.console = &console;
          InstallBreakSignals();
          SetBreakAction([] {
            BreakHandler();
            Platform.console->Flush();
            _exit(0);
          });
          raise(signal_number);
          WaitForReturnKey(-1);
          _exit(4);
        },
        testing::ExitedWithCode(0), "User Break Encountered");
  }
}

void WriteBeyondLimits() {
  InstallCriticalErrorHandler();
  // Past the file size limit: EFBIG, not death by SIGXFSZ.
  struct rlimit limit = {16, 16};
  setrlimit(RLIMIT_FSIZE, &limit);
  std::string name = TempPattern("glimbrel-fsize");
  int fd = mkstemp(name.data());
  unlink(name.c_str());
  char data[64] = {};
  ssize_t first = write(fd, data, sizeof data);
  ssize_t second = write(fd, data, sizeof data);
  bool full_ok = first == 16 && second < 0 && errno == EFBIG;
  // Into a pipe nobody reads: EPIPE, not death by SIGPIPE.
  int fds[2];
  if (pipe(fds) != 0) _exit(3);
  close(fds[0]);
  bool pipe_ok = write(fds[1], data, 1) < 0 && errno == EPIPE;
  _exit(full_ok && pipe_ok ? 0 : 1);
}

TEST(CriticalErrorHandlerTest, FileErrorsComeBackAsFailures) {
  EXPECT_EXIT(WriteBeyondLimits(), testing::ExitedWithCode(0), "");
}

}  // namespace
