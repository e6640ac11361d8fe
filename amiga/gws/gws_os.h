// What GWS needs of the machine it runs on: the serial line, a clock, the
// user's break, the console and the files. The Amiga back end
// (amiga_os.cc) keeps these over exec, dos.library, serial.device and
// timer.device; the Linux back end (linux_os.cc) over a tty and POSIX, so
// that the portable part can be run against Glimbrel on the host.
// Freestanding: no library beyond <stddef.h> and <stdint.h>.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace os {

// ---------------------------------------------------------------- the line

// Opens |device| |unit| at 300 baud, 8N1, no flow control; false with a
// one-line reason in |why| (room for 80 characters).
bool OpenLine(const char* device, int unit, char* why);
void CloseLine();
bool SetBaud(uint32_t baud);
// Sends all |n| bytes; returns once they are handed to the driver.
void Write(const uint8_t* data, size_t n);
// One received byte within |timeout_us| microseconds: the byte, kTimedOut,
// or kBroken when the user pressed Ctrl-C (the break stays noted).
constexpr int kTimedOut = -1;
constexpr int kBroken = -2;
int ReadByte(int32_t timeout_us);

// ------------------------------------------------------- clock and break

// Microseconds on a clock that only goes forward; it wraps after about 71
// minutes, so compare instants only by their (signed) difference.
uint32_t NowMicros();
// True once the user asked to stop (Ctrl-C); ClearBreak forgets it.
bool BreakPending();
void ClearBreak();
// The Linux back end: Ctrl-C (SIGINT) is the break.
void CatchInterrupt();

// ----------------------------------------------------------------- console

void Out(const char* text, size_t n);
// True when the output is a console a person watches (progress is shown).
bool OutputIsConsole();
bool InputIsConsole();
// Reads one line of input without its line end; -1 at the end of input.
int ReadLine(char* line, size_t room);

// ------------------------------------------------------------------- files

// A handle of an open file, 0 for none.
using File = intptr_t;
File OpenForReading(const char* path);
// Creates |path|, replacing a file of that name.
File Create(const char* path);
// Bytes read (0 at the end), -1 on an error.
int32_t ReadFile(File f, uint8_t* data, int32_t n);
bool WriteFile(File f, const uint8_t* data, int32_t n);
void CloseFile(File f);
bool DeletePath(const char* path);
// Gives |from| the name |to|; |to| must not exist.
bool RenamePath(const char* from, const char* to);
bool MakeDirectory(const char* path);

enum class Kind { kNone, kFile, kDirectory };
Kind KindOf(const char* path, uint32_t* size);

// Reads a directory's entries one at a time.
struct Directory;
Directory* OpenDirectory(const char* path);
// The next entry's name (a single name) and kind; false after the last.
bool NextEntry(Directory* d, char* name, size_t room, Kind* kind, uint32_t* size);
void CloseDirectory(Directory* d);

}  // namespace os
