// A console that keeps an 80 by 25 grid of characters and colours, and the
// plain text written through standard output.
#pragma once

#include <string>
#include <vector>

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
  // When set, the screen-state calls are noted here by name ("enter",
  // "restore", "clear", "hide", "show", "text:<text>"), so a test can check
  // their order against other events it notes in the same list.
  std::vector<std::string>* journal = nullptr;

  const Cell& At(int col, int r) const { return cells[r - 1][col - 1]; }

  bool IsTerminal() override { return terminal; }
  void EnterTextMode() override {
    in_text_mode = true;
    Note("enter");
  }
  void RestoreTextMode() override {
    in_text_mode = false;
    Note("restore");
  }
  void ClearScreen() override;
  void MoveCursor(int col, int r) override {
    column = col;
    row = r;
  }
  void PutCharDirect(char c) override;
  void SetForeground(int dos_colour) override { foreground = dos_colour; }
  void HideCursor() override {
    cursor_visible = false;
    Note("hide");
  }
  void ShowCursor() override {
    cursor_visible = true;
    Note("show");
  }
  void WriteText(const char* text) override;
  void Flush() override {}

 private:
  void Note(const std::string& what) {
    if (journal != nullptr) journal->push_back(what);
  }
};
