#include "setup/idle_display.h"

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/serial_line.h"
#include "serial/link_settings.h"

IdleStateData IdleState;
uint32_t IdleRandomState = 1;

namespace {

constexpr char kIdleLetters[] = "AMIGA! ";
constexpr int kIdleLetterCount = 7;
constexpr char kBackgroundRow[] =
    "IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM";
static_assert(sizeof kBackgroundRow - 1 == 79);
constexpr const char* kSpinnerChars[4] = {"-", "\\", "|", "/"};

constexpr int kLastColumn = 79;  // column 80 is never visited
constexpr int kLastRow = 25;

}  // namespace

IdleStep StepForSelector(uint16_t selector) {
  switch (selector) {
    case 0: case 1: return {+1, 0};
    case 3: case 4: return {-1, 0};
    case 6: case 7: return {0, +1};
    case 9: case 10: return {0, -1};
    case 12: case 13: return {+1, +1};
    case 15: case 16: return {+1, -1};
    case 18: case 19: return {-1, +1};
    case 21: case 22: return {-1, -1};
    case 23: return {+7, +3};
    case 24: return {-7, -3};
    case 25: return {+7, -3};
    case 26: return {-7, +3};
    default: return {0, 0};
  }
}

int IdleRandom() {
  IdleRandomState = IdleRandomState * 1103515245u + 12345u;
  return static_cast<int>((IdleRandomState / 65536u) % 32768u);
}

bool IdleDisplayShown() {
  return LinkSettings.verbose == 0 && Platform.console != nullptr &&
         Platform.console->IsTerminal();
}

void DrawBackground() {
  Console* console = Platform.console;
  if (console == nullptr || !console->IsTerminal()) return;
  console->ClearScreen();
  for (int row = 1; row <= kLastRow; ++row) {
    console->MoveCursor(1, row);
    console->WriteText(kBackgroundRow);
  }
  console->Flush();
}

void AnimateIdle() {
  Console* console = Platform.console;
  if (console != nullptr && console->IsTerminal()) {
    console->MoveCursor(IdleState.column, IdleState.row);
    console->PutCharDirect(kIdleLetters[(IdleState.column - 1) % kIdleLetterCount]);

    int r1 = IdleRandom();
    IdleState.stepSelector = static_cast<uint16_t>((r1 + IdleState.stepSelector) % 80);
    int r2 = IdleRandom();
    console->SetForeground(r2 % 8);

    IdleStep step = StepForSelector(IdleState.stepSelector);
    int column = IdleState.column + step.column;
    int row = IdleState.row + step.row;
    // The four tests in this order: a big step past the right edge lands
    // on column 1, not on the column it would reach by wrapping around.
    if (column > kLastColumn) column = 1;
    if (row > kLastRow) row = 1;
    if (column < 1) column = kLastColumn;
    if (row < 1) row = kLastRow;
    IdleState.column = static_cast<int16_t>(column);
    IdleState.row = static_cast<int16_t>(row);
    console->MoveCursor(column, row);

    IdleState.spinnerPhase = static_cast<uint16_t>((IdleState.spinnerPhase + 1) % 4);
    console->WriteText(kSpinnerChars[IdleState.spinnerPhase]);
    console->Flush();
  }
  // The step's pause is a wait on the line, so a byte from the workstation
  // ends it at once.
  if (Platform.line != nullptr) Platform.line->WaitReadable(kIdleStepMicros);
}
