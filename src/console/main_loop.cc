#include "console/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "wire/protocol.h"
#include "link/transfer_buffer.h"
#include "platform/break_signal.h"
#include "platform/console.h"
#include "platform/dos_fs.h"
#include "platform/log_sink.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "serial/link_settings.h"
#include "setup/idle_display.h"

namespace {

// The run's tick-clock stop, for BreakHandler, which runs outside any loop
// (kept by value: the caller's steps may be gone by then).
void (*active_unhook_timer)() = nullptr;

// The texts written whatever the verbose setting go to the log file too.
void KeepInLog(const char* text) {
  if (Platform.log != nullptr) Platform.log->Append(text);
}

void WriteAlways(const char* text) {
  KeepInLog(text);
  if (Platform.console == nullptr) return;
  Platform.console->WriteText(text);
  Platform.console->Flush();
}

// The user's screen as before the run, at a break or a lost device: text
// mode off, the tick clock stopped, the cursor shown, the screen cleared.
void GiveTheScreenBack() {
  Console* console = Platform.console;
  if (console != nullptr) console->RestoreTextMode();
  if (active_unhook_timer != nullptr) active_unhook_timer();
  if (console != nullptr) {
    console->ShowCursor();
    console->ClearScreen();
  }
}

[[noreturn]] void EndOnBreak() {
  // A file being replaced stays as it was; its new data go with the run.
  if (Platform.files != nullptr) Platform.files->AbandonReplacements();
  BreakHandler();
  if (Platform.console != nullptr) Platform.console->Flush();
  // As on DOS the exit-time flushing of buffered output does not run.
  std::_Exit(0);
}

// The device hung up for good: the user's screen back as after a break,
// then the reason, and status 1.
[[noreturn]] void EndOnLostDevice(const char* why) {
  GiveTheScreenBack();
  if (Platform.console != nullptr) Platform.console->Flush();
  std::fprintf(stderr, "glimbrel: %s\n", why);
  std::_Exit(1);
}

// The speed agreed, as the operator knows speeds.
void NoteLineSpeed() {
  const int index = LinkSettings.speedIndex;
  if (index < 0 || index >= kSpeedCount) return;
  OperatorNote("line speed %u baud (speed index %d), %s", static_cast<unsigned>(BaudRate[index]), index,
       LinkSettings.accessMode == 1 ? "UART registers" : "BIOS serial services");
}

// The command text's argument, as the workstation sent it.
std::string CommandArgument() {
  const int length = TransferBuffer[0];
  if (length < 2) return "";
  return std::string(reinterpret_cast<const char*>(TransferBuffer + kNameArea + 1),
                     static_cast<size_t>(length - 1));
}

// "SendToAmiga 'NOTES.TXT' failed: the file cannot be found, ... (status 14)".
void NoteFailedCommand(const CommandRow& row, uint8_t key, const std::string& argument,
                       StatusCode status) {
  if (row.action == nullptr) {
    if (row.key == 0)
      OperatorNote("a command failed: its text did not arrive whole (status %d)", status);
    else
      OperatorNote("a command failed: no command has the key 0x%02X (status %d)", key, status);
    return;
  }
  std::string name(row.logText);
  const size_t dots = name.find("...");
  if (dots != std::string::npos) name.resize(dots);
  // A name with a zero byte ends there, as the handler read it.
  const std::string shown = argument.substr(0, argument.find('\0'));
  if (shown.empty())
    OperatorNote("%s failed: %s (status %d)", name.c_str(), DescribeStatus(status), status);
  else
    OperatorNote("%s '%s' failed: %s (status %d)", name.c_str(), shown.c_str(), DescribeStatus(status),
         status);
}

}  // namespace

const CommandRow UnknownCommandRow = {0xFFFF, "Unknown Command...\n", nullptr};

const CommandRow& LookUpCommand(const CommandRow* table, int rows, uint8_t key) {
  for (int i = 0; i < rows; ++i)
    if (table[i].key == key) return table[i];
  return UnknownCommandRow;
}

void InstallCriticalErrorHandler() { CatchWriteErrorSignals(); }

int BreakHandler() {
  GiveTheScreenBack();
  WriteAlways("\nGlimbrel: User Break Encountered... Quitting\n");
  return 0;
}

void StartUp(const MainLoopSteps& steps) {
  active_unhook_timer = steps.unhookTimer;
  InstallCriticalErrorHandler();
  // A break is caught from here on, but only acted on at the first wait
  // (the Return prompt), so the screen and the tick clock it puts back are
  // always set up by then; the tick clock never outlives the program.
  SetBreakAction(EndOnBreak);
  SetDeviceLostAction(EndOnLostDevice);
  InstallBreakSignals();
  Console* console = Platform.console;
  // Not the shell's screen to draw over while it is in front of us.
  if (steps.waitForForeground != nullptr) steps.waitForForeground();
  // Only the idle display takes the text screen: the log goes on the user's
  // own screen line by line, where the terminal's scrollback keeps it.
  if (LinkSettings.verbose == 0) console->EnterTextMode();
  console->ClearScreen();
  steps.hookTimer();
  console->HideCursor();
  char port_line[64];
  std::snprintf(port_line, sizeof port_line, "\nUsing Serial Port %d\n",
                LinkSettings.portIndex + 1);
  for (const char* text : {"Glimbrel V" GLIMBREL_VERSION " (Invoke With ? Or /? For Information)\n",
                           static_cast<const char*>(port_line), "Press Control-Break To Quit\n\n",
                           "Press Return Key To Begin:"}) {
    console->WriteText(text);
    KeepInLog(text);
  }
  console->Flush();
  steps.waitForReturn();
  // The Return typed ends the prompt's line on the screen; in the log too.
  KeepInLog("\n");
  if (IdleDisplayShown()) DrawBackground();
}

void RunSetupLoop(const MainLoopSteps& steps) {
  for (;;) {
    steps.flushStrayInput();
    Log("main(): Getting Communication Parameters...");
    if (steps.getCommParams() == -1) {
      Log(" Failed\n");
      continue;
    }
    Log(" Done\n");
    steps.flushPort();
    StatusCode status = steps.setSerial();
    if (status == kStatusOk) {
      NoteLineSpeed();
      return;
    }
    Log("main(): Error = %d\n", status);
  }
}

bool RunOneCommand(const MainLoopSteps& steps) {
  steps.establishConnection();
  Log("main(): Connection Established\n");
  uint8_t key = steps.receiveCommand();
  Log("main(): Command Received: ");
  const CommandRow& row = LookUpCommand(steps.commandTable, steps.commandRows, key);
  Log("%s", row.logText);
  // The handler may use the name area for its own: the name is kept first.
  const std::string argument = row.action != nullptr ? CommandArgument() : "";
  StatusCode status = row.action != nullptr ? row.action() : kStatusBadCommand;
  bool keep_running = row.key != kKeyQuit;
  if (status != kStatusOk) {
    steps.flushPort();
    Log("main(): Failed\n\n");
    NoteFailedCommand(row, key, argument, status);
  } else {
    Log("main(): Done\n\n");
  }
  return keep_running;
}

void RunCommandLoop(const MainLoopSteps& steps) {
  while (RunOneCommand(steps)) {
  }
}

void ShutDown(const MainLoopSteps& steps) {
  steps.unhookTimer();
  Console* console = Platform.console;
  console->RestoreTextMode();
  console->ShowCursor();
  console->ClearScreen();
  WriteAlways("Glimbrel: Quitted\n");
  active_unhook_timer = nullptr;
}

int RunGlimbrel(const MainLoopSteps& steps) {
  StartUp(steps);
  RunSetupLoop(steps);
  RunCommandLoop(steps);
  ShutDown(steps);
  return 0;
}
