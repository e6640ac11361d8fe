// The console on the user's terminal, through terminfo. The 80 by 25 text
// screen is the top left of the alternate screen; a shadow of that area keeps
// every cell's character and colour, so text written "through standard
// output" keeps the colour its cells already have, and so the area can be
// redrawn (instead of letting the terminal scroll) when log lines run off its
// bottom. On a smaller terminal everything beyond its edge is clipped and its
// bottom-right cell is never written; on one of fewer than 25 rows, once text
// runs past its bottom, the top rows of the area go out of view instead, so
// that the newest log line shows. When the output is no terminal (or the
// terminal type is unknown) only WriteText does anything, as plain text.
//
// While the alternate screen is in use a crash (SIGSEGV, SIGBUS, SIGABRT,
// SIGFPE, SIGILL, SIGSYS, SIGQUIT) first writes a precomputed restore
// sequence with write(2), and so does a stop (Ctrl-Z); after the stop, and
// after a resize, the area is drawn again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"

class TerminalConsole : public Console {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;
  // The colour of the user's own text (terminfo's original pair).
  static constexpr int kDefaultColour = -1;

  // Drives |fd| as a terminal of type |term| (null: $TERM). Falls back to
  // plain text when |fd| is no terminal or terminfo lacks what is needed.
  explicit TerminalConsole(int fd = 1, const char* term = nullptr);
  ~TerminalConsole() override;
  TerminalConsole(const TerminalConsole&) = delete;
  TerminalConsole& operator=(const TerminalConsole&) = delete;

  // The terminal's size as last measured (0 in plain mode).
  int TerminalColumns() const { return term_columns_; }
  int TerminalRows() const { return term_rows_; }
  // Rows at the top of the area that a terminal of fewer than 25 rows does
  // not show, so that the row with the text cursor shows (0 after a clear).
  int ViewTop() const { return view_top_; }
  // The shadow cell at a 1-based position of the 80 by 25 area.
  char CharAt(int column, int row) const { return cells_[row - 1][column - 1].ch; }
  int ColourAt(int column, int row) const { return cells_[row - 1][column - 1].colour; }

  // Console.
  bool IsTerminal() override { return capable_; }
  void EnterTextMode() override;
  void RestoreTextMode() override;
  void ClearScreen() override;
  void MoveCursor(int column, int row) override;
  void PutCharDirect(char c) override;
  void SetForeground(int dos_colour) override;
  void HideCursor() override;
  void ShowCursor() override;
  void WriteText(const char* text) override;
  void Flush() override;

  // After a resize, or back from a stop (Ctrl-Z), draws the area again from
  // the shadow; nothing otherwise. The waits call it through the break
  // pipe's wake, and every drawing call first.
  void CatchUp();

 private:
  struct Cell {
    char ch = ' ';
    int8_t colour = kDefaultColour;
  };

  // WriteText without the text screen: the bytes as they are (control
  // bytes shown as '?' on a terminal).
  void WritePlain(const char* text);
  // WriteText on the text screen: into the shadow at the cursor, each cell
  // keeping its colour; a line end past the bottom scrolls the area.
  void WriteIntoArea(const char* text);
  void MeasureTerminal();
  // Clears the terminal and draws every cell of the shadow.
  void Redraw();
  // Moves the view down when the text cursor has left a short terminal.
  void FitView();
  bool Visible(int column, int row) const;
  // Puts |c| in the cell at the cursor in |colour| and moves the cursor on.
  void PutCell(char c, int colour);
  void DrawCell(int column, int row);
  void NewLine();
  void ScrollArea();
  void EmitColour(int colour);
  void EmitCapability(const std::string& capability);
  void EmitCursorTo(int column, int row);

  int fd_;
  bool capable_ = false;
  bool in_text_mode_ = false;
  bool cursor_hidden_ = false;
  int term_columns_ = 0;
  int term_rows_ = 0;
  // The size terminfo gives, where the terminal tells none.
  int default_columns_ = kColumns;
  int default_rows_ = kRows;
  int view_top_ = 0;
  // terminfo's TERMINAL for |fd_|, freed with the console.
  void* terminal_ = nullptr;

  // What terminfo gave, copied (its own buffers are reused).
  std::string enter_ca_, exit_ca_, clear_, cup_, hide_, show_, setaf_, reset_, orig_pair_;

  Cell cells_[kRows][kColumns];
  int column_ = 1;
  int row_ = 1;
  int colour_ = kDefaultColour;  // the current text attribute's foreground
  // Where the terminal's own cursor is (0: unknown) and its colour, so that
  // only the needed moves and colour changes go out.
  static constexpr int kUnknownColour = -2;
  int term_column_ = 0;
  int term_row_ = 0;
  int term_colour_ = kUnknownColour;
  std::string pending_;
};

// Whether standard error is the terminal that standard output draws on, so
// that a line there would land in the middle of the screen.
bool StandardErrorIsTheScreen();
