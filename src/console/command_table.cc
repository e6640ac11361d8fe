// The real command table and the real steps of the loops, apart from the
// loops themselves so that their tests can run on steps of their own.
#include "commands/commands.h"
#include "console/main_loop.h"
#include "wire/protocol.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/return_key.h"
#include "serial/port.h"
#include "serial/tick_clock.h"
#include "setup/connection.h"
#include "setup/link_params.h"
#include "setup/speed_negotiation.h"

namespace {

// The handler tells the two commands apart by their key.
StatusCode MakeDirAction() { return MakeOrRemoveDir(kKeyMakeDir); }
StatusCode RemoveDirAction() { return MakeOrRemoveDir(kKeyRemoveDir); }

void WaitForReturnOnStdin() {
  WaitForReturnKey(kStandardInputFd);
  // Log lines start on the line after the prompt, as at the DOS prompt. On
  // the text screen the line end follows the terminal's echo of the Return;
  // where nothing echoed it (input from a file, output to a log) it is
  // written; a plain terminal that echoed it has its line end already.
  if (Platform.console->IsTerminal() || !TerminalEchoesInput()) Platform.console->WriteText("\n");
}

void WaitUntilInForegroundOnStdin() { WaitUntilInForeground(kStandardInputFd); }

}  // namespace

const CommandRow CommandTable[kCommandRows] = {
    {0x00, "Error In Command...\n", nullptr},
    {kKeyQuit, "Quiting...\n", QuitCmd},
    {kKeyDir, "DIR...\n", SendDirEntriesToAmiga},
    {kKeyChangeDir, "ChangeDir...\n", ChangeDirCmd},
    {kKeySendToAmiga, "SendToAmiga...\n", SendToAmiga},
    {kKeyReceiveFromAmiga, "ReceiveFromAmiga...\n", ReceiveFileFromAmiga},
    {kKeyMakeDir, "MakeDir...\n", MakeDirAction},
    {kKeyRemoveDir, "RemoveDir...\n", RemoveDirAction},
    {kKeyDeleteFile, "DeleteFile...\n", DeleteFileCmd},
};

MainLoopSteps StandardMainLoopSteps() {
  MainLoopSteps steps;
  steps.flushPort = FlushPort;
  steps.flushStrayInput = FlushStrayInput;
  steps.hookTimer = HookTimer;
  steps.unhookTimer = UnhookTimer;
  steps.getCommParams = GetCommParams;
  steps.setSerial = SetSerial;
  steps.establishConnection = EstablishConnection;
  steps.receiveCommand = ReceiveCommand;
  steps.waitForReturn = WaitForReturnOnStdin;
  steps.waitForForeground = WaitUntilInForegroundOnStdin;
  steps.commandTable = CommandTable;
  steps.commandRows = kCommandRows;
  return steps;
}
