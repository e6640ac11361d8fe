#include "testing/fake_console.h"

void FakeConsole::ClearScreen() {
  ++clears;
  Note("clear");
  for (auto& r : cells)
    for (auto& c : r) c = Cell{' ', foreground};
  column = row = 1;
}

void FakeConsole::PutCharDirect(char c) {
  if (column >= 1 && column <= kColumns && row >= 1 && row <= kRows)
    cells[row - 1][column - 1] = Cell{c, foreground};
  ++column;
}

void FakeConsole::WriteText(const char* text) {
  output += text;
  Note(std::string("text:") + text);
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      column = 1;
      ++row;
      continue;
    }
    // Through standard output a cell keeps the colour it already has.
    if (column >= 1 && column <= kColumns && row >= 1 && row <= kRows)
      cells[row - 1][column - 1].ch = *p;
    ++column;
  }
}
