// A console that keeps an 80 by 25 grid of characters and colours, and the
// plain text written through standard output.
#pragma once

#include <string>

#include "platform/console.h"

class FakeConsole : public Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  struct Cell {
    char ch = ' ';
    int colour = 7;
  };

  bool terminal = true;
  bool in_text_mode = false;
  bool cursor_visible = true;
  int column = 1;
  int row = 1;
  int foreground = 7;
  int clears = 0;
  std::string output;  // everything written through WriteText
  Cell cells[kRows][kColumns];

  const Cell& At(int col, int r) const { return cells[r - 1][col - 1]; }

  bool IsTerminal() override { return terminal; }
  void EnterTextMode() override { in_text_mode = true; }
  void RestoreTextMode() override { in_text_mode = false; }
  void ClearScreen() override;
  void MoveCursor(int col, int r) override {
    column = col;
    row = r;
  }
  void PutCharDirect(char c) override;
  void SetForeground(int dos_colour) override { foreground = dos_colour; }
  void HideCursor() override { cursor_visible = false; }
  void ShowCursor() override { cursor_visible = true; }
  void WriteText(const char* text) override;
  void Flush() override {}
};
