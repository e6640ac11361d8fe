// The text console: an 80 by 25 colour screen at the top left of the user's
// terminal, plus the plain standard output that log lines and messages use.
// TerminalConsole drives a real terminal through terminfo (and writes plain
// text when stdout is not a terminal); FakeConsole keeps a grid for tests.
#pragma once

#include <cstdint>

// DOS colour numbers: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta,
// 6 brown, 7 light grey.
class Console {
 public:
  virtual ~Console() = default;

  // False when stdout is no terminal: then only WriteText does anything.
  virtual bool IsTerminal() = 0;
  // Takes over the screen (alternate screen, user's state saved).
  virtual void EnterTextMode() = 0;
  // Gives the user's screen back (colours, cursor, main screen).
  virtual void RestoreTextMode() = 0;
  virtual void ClearScreen() = 0;
  // 1-based column and row; positions outside the terminal are clipped.
  virtual void MoveCursor(int column, int row) = 0;
  // Writes one character at the cursor in the current attribute.
  virtual void PutCharDirect(char c) = 0;
  // Sets the foreground of the current attribute (DOS colour 0 to 7).
  virtual void SetForeground(int dos_colour) = 0;
  virtual void HideCursor() = 0;
  virtual void ShowCursor() = 0;
  // Text through standard output; at the screen the cells keep their colour.
  virtual void WriteText(const char* text) = 0;
  virtual void Flush() = 0;
};
