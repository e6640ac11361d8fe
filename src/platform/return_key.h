// The program's own standard input at the start screen: the wait for Return,
// and the wait while the program is in the background of its terminal.
#pragma once

constexpr int kStandardInputFd = 0;

// Waits for a line (or end of file) on |fd| while watching for a user break,
// which is serviced at once. While |fd| is a terminal the program is in the
// background of, it is not read: the wait goes on until the program is in
// the foreground (never stopped for reading from the background).
void WaitForReturnKey(int fd);
// Waits, serving breaks, while |fd| is a terminal whose foreground is
// another process group; returns at once otherwise.
void WaitUntilInForeground(int fd);
// Whether what is typed shows on the screen by the terminal's own echo:
// standard input and output are terminals and the input's echo is on.
bool TerminalEchoesInput();
