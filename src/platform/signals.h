// Every signal handler of the program is installed here and nowhere else.
// A handler only sets a flag, wakes the waits through the break pipe
// (break_signal.h), or writes bytes prepared in advance: what a signal means
// is acted on by the waiting code, outside the handler.
#pragma once

#include <cstddef>

// SIGINT, SIGTERM and SIGHUP become user breaks (NoteBreakFromSignal); SIGINT
// and SIGHUP stay ignored where the program was started with them ignored
// (nohup, or a shell without job control).
void CatchBreakSignals();
// Ends the process as |signal_number| would have without a handler.
void EndAsSignalWould(int signal_number);

// SIGPIPE and SIGXFSZ: a write into a pipe nobody reads or past the file
// size limit fails with EPIPE or EFBIG instead of the signal ending the
// program.
void CatchWriteErrorSignals();

// SIGCONT wakes the waits (WakeFromSignal), so that a wait for the
// foreground ends as soon as a shell's fg continues the program.
void WakeOnContinue();

// The terminal's signals while a full-screen display holds it. A crash
// (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGSYS, SIGQUIT) writes the
// restore bytes, then takes its course; a stop (SIGTSTP, SIGTTIN) writes
// them, stops, and once continued notes the screen lost; a resize (SIGWINCH)
// is noted. Each note wakes the waits. Installed once; the stops stay
// ignored where they were (job control off). Not SIGTTOU: its handler could
// not write to the terminal without raising it again.
void CatchTerminalSignals();
// The bytes that give the user's screen back, written to |fd| by the crash
// and stop handlers while armed (at most 512 kept).
void SetTerminalRestore(int fd, const char* bytes, size_t n);
void ArmTerminalRestore();
// The way back was taken: the handlers write nothing, and no stop since has
// lost the screen.
void DisarmTerminalRestore();

// What the terminal handlers noted since the last look; looking clears it.
struct TerminalSignalNews {
  bool resized = false;
  bool screen_lost = false;  // stopped with the display up, now continued
};
TerminalSignalNews TakeTerminalSignalNews();
