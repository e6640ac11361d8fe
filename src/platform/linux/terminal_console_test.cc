#include "platform/linux/terminal_console.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/break_signal.h"

namespace {

// The xterm sequences as terminfo gives them, for the checks below.
constexpr char kEnterAlternate[] = "\x1b[?1049h";
constexpr char kLeaveAlternate[] = "\x1b[?1049l";

// A pty whose far end is read all the time, so the console never blocks.
class Pty {
 public:
  Pty(int columns, int rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    // Raw, so that every byte arrives as the console wrote it.
    struct termios modes;
    tcgetattr(slave_, &modes);
    cfmakeraw(&modes);
    tcsetattr(slave_, TCSANOW, &modes);
    Resize(columns, rows);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (reader_.joinable()) reader_.join();  // ends on the hang-up
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int slave() const { return slave_; }
  void Resize(int columns, int rows) {
    struct winsize size = {};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  // Everything written to the terminal so far (a marker sent after it shows
  // that all of it has arrived).
  std::string Output() {
    static int serial = 0;
    const std::string marker = "\x01sync" + std::to_string(++serial) + "\x01";
    if (write(slave_, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size()))
      return "<write failed>";
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return seen_.find(marker) != std::string::npos; });
    size_t at = seen_.find(marker);
    if (at != std::string::npos) seen_.erase(at, marker.size());
    return seen_;
  }

 private:
  void ReadLoop() {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  int master_ = -1;
  int slave_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string seen_;
};

// Enough of a terminal to replay what the console sends to xterm: cursor
// moves, clears, colours, the alternate screen, the cursor's visibility. It
// notes everything a careful program must not do.
class ScreenModel {
 public:
  struct Cell {
    char ch = ' ';
    int colour = -1;  // ANSI colour, -1 the default
  };
  ScreenModel(int columns, int rows) : columns_(columns), rows_(rows) { Clear(); }

  bool alternate = false;
  bool cursor_visible = true;
  int colour = -1;
  std::vector<std::string> faults;  // what went wrong, in words
  std::string main_text;            // printed while on the user's screen

  const Cell& At(int column, int row) const { return grid_[(row - 1) * columns_ + column - 1]; }

  void Play(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1b) {
        i = Escape(bytes, i);
        continue;
      }
      if (!alternate) {
        main_text.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '\r') {
        column_ = 1;
      } else if (c == '\n') {
        if (row_ == rows_) faults.push_back("scrolled by a line end");
        row_ = std::min(row_ + 1, rows_);
      } else if (c < 0x20 || c == 0x7f) {
        faults.push_back("control byte " + std::to_string(c));
      } else {
        Put(static_cast<char>(c));
      }
    }
  }

 private:
  void Clear() { grid_.assign(static_cast<size_t>(columns_ * rows_), Cell{}); }

  void Put(char c) {
    if (column_ > columns_) {
      faults.push_back("wrote past the right edge");
      return;
    }
    if (column_ == columns_ && row_ == rows_) faults.push_back("wrote the last cell");
    grid_[(row_ - 1) * columns_ + column_ - 1] = Cell{c, colour};
    ++column_;
  }

  // Plays the sequence starting at |i|; returns the index of its last byte.
  size_t Escape(const std::string& b, size_t i) {
    if (i + 1 >= b.size()) {
      faults.push_back("cut escape");
      return i;
    }
    if (b[i + 1] == '(') return i + 2;  // character set: nothing to show
    if (b[i + 1] != '[') {
      faults.push_back("unknown escape");
      return i + 1;
    }
    size_t j = i + 2;
    bool private_mode = j < b.size() && b[j] == '?';
    if (private_mode) ++j;
    std::vector<int> params;
    int value = -1;
    for (; j < b.size(); ++j) {
      char c = b[j];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (c == ';') {
        params.push_back(value);
        value = -1;
      } else {
        break;
      }
    }
    params.push_back(value);
    if (j >= b.size()) {
      faults.push_back("cut escape");
      return j;
    }
    Control(b[j], private_mode, params);
    return j;
  }

  void Control(char final, bool private_mode, const std::vector<int>& p) {
    auto param = [&](size_t k, int fallback) {
      return k < p.size() && p[k] >= 0 ? p[k] : fallback;
    };
    if (private_mode && (final == 'h' || final == 'l')) {
      bool on = final == 'h';
      for (int mode : p) {
        if (mode == 1049) {
          alternate = on;
          if (on) Clear();
        } else if (mode == 25) {
          cursor_visible = on;
        }
      }
      return;
    }
    switch (final) {
      case 'H':
        row_ = param(0, 1);
        column_ = param(1, 1);
        if (row_ > rows_ || column_ > columns_) faults.push_back("moved off the screen");
        break;
      case 'J':
        if (param(0, 0) == 2) Clear();
        break;
      case 'm':
        for (size_t k = 0; k < p.size(); ++k) {
          int v = param(k, 0);
          if (v == 0 || v == 39) colour = -1;
          if (v >= 30 && v <= 37) colour = v - 30;
        }
        break;
      case 't':
        break;  // window title stack
      default:
        faults.push_back(std::string("unknown control ") + final);
    }
  }

  int columns_, rows_;
  int column_ = 1, row_ = 1;
  std::vector<Cell> grid_;
};

// DOS colour number -> the ANSI number a terminal shows it by.
// Black and light grey, and the default (-1), show as the terminal's own
// text colour (-1).
int AnsiFor(int dos) {
  static const int kMap[8] = {-1, 4, 2, 6, 1, 5, 3, -1};
  return dos < 0 ? -1 : kMap[dos];
}

// What the console holds in its shadow must be what the terminal shows,
// wherever the terminal has a cell for it (bar its last cell).
void ExpectScreenShowsShadow(const ScreenModel& screen, const TerminalConsole& console,
                             int columns, int rows) {
  int wrong = 0;
  const int top = console.ViewTop();
  for (int r = 1 + top; r <= std::min(rows + top, 25); ++r) {
    for (int c = 1; c <= std::min(columns, 80); ++c) {
      if (c == columns && r - top == rows) continue;
      int colour = console.ColourAt(c, r);
      const ScreenModel::Cell& shown = screen.At(c, r - top);
      bool same = shown.ch == console.CharAt(c, r) &&
                  (shown.ch == ' ' || shown.colour == AnsiFor(colour));
      if (!same && ++wrong <= 5)
        ADD_FAILURE() << "cell " << c << "," << r << " shows '" << shown.ch << "' in "
                      << shown.colour << ", shadow has '" << console.CharAt(c, r) << "' in "
                      << colour;
    }
  }
}

// Puts a mix of everything the program draws on the console: the start
// screen, the idle background, letters in every colour, log lines that run
// off the bottom, a line longer than the area.
void DrawEverything(TerminalConsole& console) {
  console.HideCursor();
  console.WriteText("Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n");
  console.WriteText("\nUsing Serial Port 2\nPress Control-Break To Quit\n\n");
  console.WriteText("Press Return Key To Begin:");
  console.ClearScreen();
  for (int row = 1; row <= 25; ++row) {
    console.MoveCursor(1, row);
    console.WriteText("IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM IBM "
                      "IBM IBM");
  }
  for (int i = 0; i < 200; ++i) {
    console.MoveCursor(1 + (i * 37) % 80, 1 + (i * 11) % 25);
    console.SetForeground(i % 8);
    console.PutCharDirect("AMIGA! "[i % 7]);
    console.WriteText("\\");
  }
  console.Flush();
}

struct SizeCase {
  int columns, rows;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.columns << "x" << c.rows; }

class TerminalSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(TerminalSizes, DrawsExactlyTheShadowAndNeverPastTheEdge) {
  const SizeCase& size = GetParam();
  Pty pty(size.columns, size.rows);
  ASSERT_TRUE(pty.ok());
  ScreenModel screen(size.columns, size.rows);
  {
    TerminalConsole console(pty.slave(), "xterm");
    ASSERT_TRUE(console.IsTerminal());
    console.EnterTextMode();
    DrawEverything(console);
    screen.Play(pty.Output());
    EXPECT_TRUE(screen.alternate);
    EXPECT_FALSE(screen.cursor_visible);
    EXPECT_EQ(screen.faults, std::vector<std::string>{});
    ExpectScreenShowsShadow(screen, console, size.columns, size.rows);

    // Log lines scroll the area, never the terminal.
    console.MoveCursor(1, 25);
    for (int i = 0; i < 30; ++i) {
      console.WriteText("main(): Connection Established\n");
      console.WriteText(std::string(100, 'x').c_str());  // wraps inside the area
      console.WriteText("\n");
    }
    console.Flush();
    ScreenModel scrolled(size.columns, size.rows);
    scrolled.Play(pty.Output());
    EXPECT_EQ(scrolled.faults, std::vector<std::string>{});
    ExpectScreenShowsShadow(scrolled, console, size.columns, size.rows);
  }
  // Played again from the start: the model keeps no memory of offsets.
  ScreenModel replay(size.columns, size.rows);
  replay.Play(pty.Output());
  EXPECT_EQ(replay.faults, std::vector<std::string>{});
  // The console's end gave the user's screen back.
  EXPECT_FALSE(replay.alternate);
  EXPECT_EQ(replay.colour, -1);
  EXPECT_EQ(replay.main_text, "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TerminalSizes,
                         testing::Values(SizeCase{80, 25}, SizeCase{132, 50}, SizeCase{80, 24},
                                         SizeCase{40, 10}, SizeCase{1, 1}));

TEST(TerminalConsoleTest, TheNewestLogLineShowsOnATerminalOfFewerRows) {
  Pty pty(80, 24);
  ASSERT_TRUE(pty.ok());
  TerminalConsole console(pty.slave(), "xterm");
  console.EnterTextMode();
  console.WriteText("Glimbrel V2.0 Beta (Invoke With ? Or /? For Information)\n");
  console.Flush();
  EXPECT_EQ(console.ViewTop(), 0);
  for (int i = 1; i <= 23; ++i) console.WriteText(("line " + std::to_string(i) + "\n").c_str());
  console.WriteText("main(): Failed");
  console.Flush();
  // Row 25 holds the newest line: the view has moved down by one row.
  EXPECT_EQ(console.ViewTop(), 1);
  ScreenModel screen(80, 24);
  screen.Play(pty.Output());
  EXPECT_EQ(screen.faults, std::vector<std::string>{});
  std::string bottom;
  for (int c = 1; c <= 14; ++c) bottom += screen.At(c, 24).ch;
  EXPECT_EQ(bottom, "main(): Failed");
  ExpectScreenShowsShadow(screen, console, 80, 24);

  // A clear (the idle background) starts at the top again.
  console.ClearScreen();
  EXPECT_EQ(console.ViewTop(), 0);
}

TEST(TerminalConsoleTest, LettersShowInTheirDosColoursByMeaning) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  TerminalConsole console(pty.slave(), "xterm");
  console.EnterTextMode();
  for (int dos = 0; dos < 8; ++dos) {
    console.SetForeground(dos);
    console.MoveCursor(1 + dos, 3);
    console.PutCharDirect('A');
  }
  // Text "through standard output" keeps the colour of the cells it covers.
  console.MoveCursor(1, 3);
  console.WriteText("xyz");
  console.Flush();
  ScreenModel screen(80, 25);
  screen.Play(pty.Output());
  // Red is 1 and blue 4 in ANSI; black and light grey show in the
  // terminal's own text colour, so that they show on dark and light alike.
  const int expected_ansi[8] = {-1, 4, 2, 6, 1, 5, 3, -1};
  for (int dos = 0; dos < 8; ++dos) {
    EXPECT_EQ(screen.At(1 + dos, 3).colour, expected_ansi[dos]) << "DOS colour " << dos;
    EXPECT_EQ(console.ColourAt(1 + dos, 3), dos);
  }
  EXPECT_EQ(screen.At(1, 3).ch, 'x');
  EXPECT_EQ(screen.At(3, 3).ch, 'z');
  EXPECT_EQ(screen.At(4, 3).ch, 'A');
}

TEST(TerminalConsoleTest, ControlBytesInTextNeverReachTheTerminal) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  TerminalConsole console(pty.slave(), "xterm");
  console.EnterTextMode();
  console.WriteText("name \x1b]0;owned\x07 \x9b" "2J end");
  console.Flush();
  ScreenModel screen(80, 25);
  screen.Play(pty.Output());
  EXPECT_EQ(screen.faults, std::vector<std::string>{});
  std::string row;
  for (int c = 1; c <= 22; ++c) row += screen.At(c, 1).ch;
  EXPECT_EQ(row, "name ?]0;owned? ?2J en");
}

TEST(TerminalConsoleTest, RestoreGivesBackColoursCursorAndTheUsersScreen) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  TerminalConsole console(pty.slave(), "xterm");
  console.EnterTextMode();
  console.HideCursor();
  console.SetForeground(4);
  console.PutCharDirect('A');
  console.RestoreTextMode();
  console.ShowCursor();
  console.ClearScreen();  // outside the text screen: the user's screen stays
  console.WriteText("Glimbrel: Quitted\n");
  console.Flush();
  ScreenModel screen(80, 25);
  screen.Play(pty.Output());
  EXPECT_FALSE(screen.alternate);
  EXPECT_TRUE(screen.cursor_visible);
  EXPECT_EQ(screen.colour, -1);
  EXPECT_EQ(screen.main_text, "Glimbrel: Quitted\n");
  EXPECT_EQ(screen.faults, std::vector<std::string>{});
}

TEST(TerminalConsoleTest, AResizeRedrawsTheAreaFromTheShadow) {
  Pty pty(40, 10);
  ASSERT_TRUE(pty.ok());
  InstallBreakSignals();
  TerminalConsole console(pty.slave(), "xterm");
  console.EnterTextMode();
  DrawEverything(console);
  pty.Resize(100, 30);
  raise(SIGWINCH);
  // The waits serve the wake: the area is drawn again with no other call.
  ServicePendingBreak();
  ScreenModel screen(100, 30);
  screen.Play(pty.Output());
  EXPECT_EQ(screen.faults, std::vector<std::string>{});
  EXPECT_FALSE(screen.cursor_visible);
  ExpectScreenShowsShadow(screen, console, 100, 30);
  EXPECT_EQ(console.TerminalColumns(), 100);

  // Smaller again: the next drawing call catches up before it draws.
  pty.Resize(20, 5);
  raise(SIGWINCH);
  console.MoveCursor(5, 2);
  console.PutCharDirect('Q');
  console.Flush();
  ScreenModel small(20, 5);
  small.alternate = true;
  std::string all = pty.Output();
  small.Play(all.substr(all.rfind("\x1b[2J")));
  EXPECT_EQ(small.faults, std::vector<std::string>{});
  EXPECT_EQ(small.At(5, 2).ch, 'Q');
}

TEST(TerminalConsoleTest, PlainTextWhenTheOutputIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    TerminalConsole console(fds[1], "xterm");
    EXPECT_FALSE(console.IsTerminal());
    console.EnterTextMode();
    console.HideCursor();
    console.ClearScreen();
    console.MoveCursor(10, 10);
    console.SetForeground(3);
    console.PutCharDirect('A');
    // A log file keeps the line exactly as given, whatever its bytes.
    console.WriteText("main(): Command Received: DIR...\n");
    console.WriteText("name \xe4\x1b.\n");
    console.ShowCursor();
    console.RestoreTextMode();
  }
  close(fds[1]);
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, "main(): Command Received: DIR...\nname \xe4\x1b.\n");
}

TEST(TerminalConsoleTest, UnknownTerminalTypeGivesPlainSafeText) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  {
    TerminalConsole console(pty.slave(), "no-such-terminal-type");
    EXPECT_FALSE(console.IsTerminal());
    console.EnterTextMode();
    console.HideCursor();
    console.WriteText("line \x1b[2J \x9b" "2J \xe4\n");
    console.Flush();
  }
  // At a terminal an escape byte in a text would act on it: it shows as '?'.
  EXPECT_EQ(pty.Output(), "line ?[2J ?2J \xe4\n");
}

// The child's end: with the alternate screen in use, |signal_number| ends it.
void CrashInTextMode(int fd, int signal_number) {
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  TerminalConsole* console = new TerminalConsole(fd, "xterm");
  console->EnterTextMode();
  console->HideCursor();
  console->SetForeground(2);
  console->PutCharDirect('A');
  console->Flush();
  raise(signal_number);
  _exit(0);  // not reached
}

bool EndedBadly(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST(TerminalConsoleDeathTest, ACrashGivesTheTerminalBackFirst) {
  for (int signal_number : {SIGSEGV, SIGABRT, SIGQUIT}) {
    Pty pty(80, 25);
    ASSERT_TRUE(pty.ok());
    EXPECT_EXIT(CrashInTextMode(pty.slave(), signal_number), EndedBadly, "");
    ScreenModel screen(80, 25);
    std::string shown = pty.Output();
    screen.Play(shown);
    EXPECT_NE(shown.find(kEnterAlternate), std::string::npos);
    EXPECT_FALSE(screen.alternate) << "signal " << signal_number;
    EXPECT_TRUE(screen.cursor_visible) << "signal " << signal_number;
    EXPECT_EQ(screen.colour, -1) << "signal " << signal_number;
  }
}

void ExpectStopAndContinue(int stop_signal) {
  Pty pty(80, 25);
  ASSERT_TRUE(pty.ok());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallBreakSignals();
    TerminalConsole console(pty.slave(), "xterm");
    console.EnterTextMode();
    console.HideCursor();
    console.MoveCursor(7, 4);
    console.PutCharDirect('G');
    console.Flush();
    raise(stop_signal);
    ServicePendingBreak();  // as a wait would, once continued
    _exit(0);
  }
  // Where the process group has no job control the stop is skipped by the
  // kernel; the screen must come back either way.
  int status = 0;
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    if (!WIFSTOPPED(status)) break;
    std::string while_stopped = pty.Output();
    ScreenModel screen(80, 25);
    screen.Play(while_stopped);
    EXPECT_FALSE(screen.alternate);
    EXPECT_TRUE(screen.cursor_visible);
    kill(child, SIGCONT);
  }
  ASSERT_TRUE(WIFEXITED(status));
  std::string shown = pty.Output();
  size_t left = shown.find(kLeaveAlternate);
  ASSERT_NE(left, std::string::npos);
  ScreenModel stopped(80, 25);
  stopped.Play(shown.substr(0, left + std::strlen(kLeaveAlternate)));
  EXPECT_FALSE(stopped.alternate);
  EXPECT_TRUE(stopped.cursor_visible);
  EXPECT_EQ(stopped.colour, -1);
  // Back: our screen again, redrawn, the cursor hidden again.
  ScreenModel screen(80, 25);
  std::string after = shown.substr(left);
  ASSERT_NE(after.find(kEnterAlternate), std::string::npos);
  screen.Play(after);
  EXPECT_TRUE(screen.alternate);
  EXPECT_FALSE(screen.cursor_visible);
  EXPECT_EQ(screen.At(7, 4).ch, 'G');
}

TEST(TerminalConsoleTest, AStopGivesTheScreenBackAndTheContinueRedraws) {
  // Ctrl-Z, and a read of the terminal from the background.
  for (int stop_signal : {SIGTSTP, SIGTTIN}) {
    SCOPED_TRACE(stop_signal == SIGTSTP ? "SIGTSTP" : "SIGTTIN");
    ExpectStopAndContinue(stop_signal);
  }
}

}  // namespace
