// The program's spine: start-up, the set-up loop, the command loop with its
// command table, shutdown, and the user-break and critical-error handlers.
#pragma once

#include <cstdint>

#include "serial/status.h"

// One row of the command table: the command byte, the name logged in
// verbose mode, and the handler (null: no handler, the step's status is 1).
struct CommandRow {
  uint16_t key;
  const char* logText;
  StatusCode (*action)();
};

constexpr int kCommandRows = 9;
// Keys 0 and '1' to '8' (defined with the handlers they call).
extern const CommandRow CommandTable[kCommandRows];
// The row for a byte that matches no key.
extern const CommandRow UnknownCommandRow;

// The row for |key| in |table|, or UnknownCommandRow.
const CommandRow& LookUpCommand(const CommandRow* table, int rows, uint8_t key);

// What the loops call in the rest of the program. StandardMainLoopSteps()
// gives the real procedures; tests put their own in.
struct MainLoopSteps {
  void (*flushPort)();
  // Opens every pass of the set-up loop: drops what piled up meanwhile.
  void (*flushStrayInput)();
  void (*hookTimer)();
  void (*unhookTimer)();
  int16_t (*getCommParams)();
  StatusCode (*setSerial)();
  void (*establishConnection)();
  uint8_t (*receiveCommand)();
  // The start screen's wait for Return.
  void (*waitForReturn)();
  // Before the screen is taken: waits while the program is in the
  // background of its terminal (null: no such wait).
  void (*waitForForeground)() = nullptr;
  const CommandRow* commandTable;
  int commandRows;
};

MainLoopSteps StandardMainLoopSteps();

// Start-up: handlers, text screen, tick clock, start screen, the wait for
// Return, the idle background. Installs |steps| for BreakHandler.
void StartUp(const MainLoopSteps& steps);
// Repeats the parameter exchange and the speed negotiation until both
// succeed in one pass.
void RunSetupLoop(const MainLoopSteps& steps);
// Serves one command; false after the quit command.
bool RunOneCommand(const MainLoopSteps& steps);
// Serves commands until the quit command.
void RunCommandLoop(const MainLoopSteps& steps);
// Shutdown after the quit command: tick clock off, user's screen back, the
// farewell line.
void ShutDown(const MainLoopSteps& steps);
// The whole run; the exit status after the quit command (0).
int RunGlimbrel(const MainLoopSteps& steps);

// The user break: the user's screen back, tick clock off, the message.
// Always 0: the caller then ends the process at once with status 0.
int BreakHandler();

// Makes file-service errors come back as plain failures of the call that met
// them: a write past the file size limit or into a pipe nobody reads fails
// with EFBIG or EPIPE instead of the signal ending the program.
void InstallCriticalErrorHandler();
