#include "platform/linux/terminal_console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/break_signal.h"
#include "platform/linux/write_all.h"
#include "platform/signals.h"

// term.h defines many short macros; it comes last so it can spoil nothing.
#include <term.h>

namespace {

// DOS colour numbers by meaning as ANSI colour numbers.
constexpr int kAnsiForDos[8] = {0, 4, 2, 6, 1, 5, 3, 7};

TerminalConsole* console_in_text_mode = nullptr;

void CatchUpFromWait() {
  if (console_in_text_mode != nullptr) console_in_text_mode->CatchUp();
}

// The crash, stop and resize handlers; the waits catch up after the last two.
void WatchTerminalSignals() {
  static bool watching = false;
  if (watching) return;
  watching = true;
  CatchTerminalSignals();
  SetWakeAction(CatchUpFromWait);
}

// tputs hands its bytes to a plain function; this is where they go.
std::string* tputs_target = nullptr;
int AppendForTputs(int c) {
  tputs_target->push_back(static_cast<char>(c));
  return c;
}

// Appends |capability| (padding worked out by tputs) to |out|.
void AppendCapability(std::string* out, const std::string& capability) {
  if (capability.empty()) return;
  tputs_target = out;
  tputs(capability.c_str(), 1, AppendForTputs);
  tputs_target = nullptr;
}

std::string Capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

// A byte the terminal would act on instead of showing it.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
// 0x80 to 0x9F: what some terminals take as control codes of their own.
bool IsEightBitControl(unsigned char c) { return c >= 0x80 && c < 0xa0; }

}  // namespace

TerminalConsole::TerminalConsole(int fd, const char* term) : fd_(fd) {
  if (!isatty(fd_)) return;
  int error = 0;
  if (setupterm(term, fd_, &error) != 0) return;  // 0 is terminfo's OK
  terminal_ = cur_term;
  const int terminfo_columns = tigetnum("cols");
  const int terminfo_rows = tigetnum("lines");
  default_columns_ = terminfo_columns > 0 ? terminfo_columns : kColumns;
  default_rows_ = terminfo_rows > 0 ? terminfo_rows : kRows;
  enter_ca_ = Capability("smcup");
  exit_ca_ = Capability("rmcup");
  clear_ = Capability("clear");
  cup_ = Capability("cup");
  hide_ = Capability("civis");
  show_ = Capability("cnorm");
  setaf_ = Capability("setaf");
  reset_ = Capability("sgr0");
  orig_pair_ = Capability("op");
  // Without positioning and clearing there is no screen to draw on.
  capable_ = !cup_.empty() && !clear_.empty();
  MeasureTerminal();
}

TerminalConsole::~TerminalConsole() {
  if (in_text_mode_) RestoreTextMode();
  Flush();
  if (terminal_ != nullptr) del_curterm(static_cast<TERMINAL*>(terminal_));
}

void TerminalConsole::MeasureTerminal() {
  if (!capable_) return;
  struct winsize size = {};
  if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    term_columns_ = size.ws_col;
    term_rows_ = size.ws_row;
  } else {
    term_columns_ = default_columns_;
    term_rows_ = default_rows_;
  }
}

bool TerminalConsole::Visible(int column, int row) const {
  const int shown_row = row - view_top_;
  if (column < 1 || shown_row < 1 || column > term_columns_ || shown_row > term_rows_)
    return false;
  // Writing the very last cell would scroll some terminals.
  return !(column == term_columns_ && shown_row == term_rows_);
}

void TerminalConsole::FitView() {
  // Rows of the area that a short terminal cannot show: the top ones go
  // once the text has reached the bottom, so the newest log line shows.
  const int hidden = std::max(0, kRows - term_rows_);
  const int wanted = std::clamp(std::max(view_top_, row_ - term_rows_), 0, hidden);
  if (wanted == view_top_) return;
  view_top_ = wanted;
  Redraw();
}

void TerminalConsole::EnterTextMode() {
  if (!capable_ || in_text_mode_) return;
  MeasureTerminal();
  // The way back, ready for a crash: user's colours, cursor, main screen.
  std::string restore;
  for (const std::string* capability : {&reset_, &orig_pair_, &show_, &exit_ca_})
    AppendCapability(&restore, *capability);
  SetTerminalRestore(fd_, restore.data(), restore.size());
  WatchTerminalSignals();

  EmitCapability(enter_ca_);
  in_text_mode_ = true;
  cursor_hidden_ = false;
  TakeTerminalSignalNews();  // what came before is drawn over anyway
  console_in_text_mode = this;
  ArmTerminalRestore();
  term_colour_ = kUnknownColour;
  colour_ = kDefaultColour;
  ClearScreen();
}

void TerminalConsole::RestoreTextMode() {
  if (!in_text_mode_) return;
  EmitCapability(reset_);
  EmitCapability(orig_pair_);
  EmitCapability(exit_ca_);
  in_text_mode_ = false;
  if (console_in_text_mode == this) console_in_text_mode = nullptr;
  colour_ = kDefaultColour;
  term_colour_ = kUnknownColour;
  Flush();
  // The way back just taken, the next stop has nothing to put back.
  DisarmTerminalRestore();
}

void TerminalConsole::CatchUp() {
  if (!in_text_mode_) return;
  const TerminalSignalNews news = TakeTerminalSignalNews();
  const bool lost = news.screen_lost;
  if (!lost && !news.resized) return;
  // Back from a stop the terminal shows the user's screen: take ours again.
  if (lost) EmitCapability(enter_ca_);
  MeasureTerminal();
  view_top_ = std::min(view_top_, std::max(0, kRows - term_rows_));
  Redraw();
  FitView();
  Flush();
}

void TerminalConsole::Redraw() {
  EmitCapability(reset_);
  EmitCapability(clear_);
  if (cursor_hidden_) EmitCapability(hide_);
  // The clear leaves the terminal's cursor at its top left.
  term_column_ = 1;
  term_row_ = 1 + view_top_;
  term_colour_ = kUnknownColour;
  // The clear gave blanks: each row is drawn up to its last other cell.
  for (int r = 1; r <= kRows; ++r) {
    int last = kColumns;
    while (last >= 1 && cells_[r - 1][last - 1].ch == ' ') --last;
    for (int c = 1; c <= last; ++c) DrawCell(c, r);
  }
}

void TerminalConsole::ClearScreen() {
  // Outside the text screen the user's own screen is shown: leave it be.
  if (!in_text_mode_) return;
  MeasureTerminal();
  for (auto& row : cells_)
    for (auto& cell : row) cell = Cell{' ', static_cast<int8_t>(colour_)};
  // Blanks in the current attribute: only the foreground ever changes, and
  // the background is the user's, so the plain clear gives just that.
  EmitCapability(clear_);
  term_column_ = term_row_ = 1;
  column_ = row_ = 1;
  view_top_ = 0;
}

void TerminalConsole::MoveCursor(int column, int row) {
  column_ = std::clamp(column, 1, kColumns);
  row_ = std::clamp(row, 1, kRows);
}

void TerminalConsole::PutCharDirect(char c) {
  if (!in_text_mode_) return;
  CatchUp();
  PutCell(c, colour_);
}

void TerminalConsole::SetForeground(int dos_colour) {
  colour_ = dos_colour & 7;
}

void TerminalConsole::HideCursor() {
  if (!in_text_mode_) return;
  cursor_hidden_ = true;
  EmitCapability(hide_);
}

void TerminalConsole::ShowCursor() {
  cursor_hidden_ = false;
  if (capable_) EmitCapability(show_);
}

void TerminalConsole::WriteText(const char* text) {
  if (in_text_mode_)
    WriteIntoArea(text);
  else
    WritePlain(text);
  // Long output goes out in pieces rather than piling up.
  if (pending_.size() > 4096) Flush();
}

void TerminalConsole::WritePlain(const char* text) {
  // On a terminal no byte may act as a control sequence.
  const bool tty = capable_ || isatty(fd_);
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (tty && ((IsControl(c) && c != '\n' && c != '\r' && c != '\t') || IsEightBitControl(c)))
      c = '?';
    pending_.push_back(static_cast<char>(c));
  }
}

void TerminalConsole::WriteIntoArea(const char* text) {
  CatchUp();
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      NewLine();
      continue;
    }
    if (c == '\r') {
      column_ = 1;
      continue;
    }
    if (column_ > kColumns) NewLine();
    // Only plain ASCII goes into the shadow: a control byte could drive the
    // terminal, and the terminal's character set is unknown.
    char shown = (IsControl(c) || c >= 0x80) ? '?' : static_cast<char>(c);
    PutCell(shown, cells_[row_ - 1][column_ - 1].colour);
  }
}

void TerminalConsole::PutCell(char c, int colour) {
  if (column_ >= 1 && column_ <= kColumns && row_ >= 1 && row_ <= kRows) {
    cells_[row_ - 1][column_ - 1] = Cell{c, static_cast<int8_t>(colour)};
    DrawCell(column_, row_);
  }
  ++column_;
}

void TerminalConsole::DrawCell(int column, int row) {
  if (!Visible(column, row)) return;
  if (term_column_ != column || term_row_ != row) EmitCursorTo(column, row);
  const Cell& cell = cells_[row - 1][column - 1];
  EmitColour(cell.colour);
  pending_.push_back(cell.ch);
  // Past the last column the terminal's cursor depends on its margins.
  if (column < term_columns_) {
    term_column_ = column + 1;
  } else {
    term_column_ = term_row_ = 0;
  }
}

void TerminalConsole::NewLine() {
  column_ = 1;
  if (row_ < kRows) {
    ++row_;
    FitView();
    return;
  }
  ScrollArea();
}

void TerminalConsole::ScrollArea() {
  // The terminal itself never scrolls: the shadow moves up a row and the
  // area is drawn again.
  std::memmove(cells_[0], cells_[1], sizeof(Cell) * kColumns * (kRows - 1));
  for (auto& cell : cells_[kRows - 1]) cell = Cell{' ', static_cast<int8_t>(colour_)};
  for (int r = 1; r <= kRows; ++r)
    for (int c = 1; c <= kColumns; ++c) DrawCell(c, r);
}

void TerminalConsole::EmitColour(int colour) {
  if (colour == term_colour_) return;
  // Black would vanish on a dark terminal and light grey on a light one:
  // both are shown in the user's own text colour, which shows on either.
  if (colour == kDefaultColour || colour == 0 || colour == 7 || setaf_.empty()) {
    EmitCapability(orig_pair_.empty() ? reset_ : orig_pair_);
  } else {
    EmitCapability(tparm(setaf_.c_str(), static_cast<long>(kAnsiForDos[colour & 7])));
  }
  term_colour_ = colour;
}

void TerminalConsole::EmitCapability(const std::string& capability) {
  AppendCapability(&pending_, capability);
}

void TerminalConsole::EmitCursorTo(int column, int row) {
  const char* move = tparm(cup_.c_str(), static_cast<long>(row - view_top_ - 1),
                           static_cast<long>(column - 1));
  if (move != nullptr) EmitCapability(move);
  term_column_ = column;
  term_row_ = row;
}

void TerminalConsole::Flush() {
  if (pending_.empty()) return;
  WriteAllOrGiveUp(fd_, pending_.data(), pending_.size());
  pending_.clear();
}

bool StandardErrorIsTheScreen() {
  struct stat out, err;
  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) return false;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return true;
  return out.st_rdev == err.st_rdev;
}
