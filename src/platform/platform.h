// The services the Parts reach the OS through. main() installs the Linux back
// ends; tests install fakes. Nothing else touches the OS.
#pragma once

class SerialLine;
class MonotonicClock;
class Console;
class DosFileSystem;
class LogSink;

struct PlatformServices {
  SerialLine* line = nullptr;
  MonotonicClock* clock = nullptr;
  Console* console = nullptr;
  DosFileSystem* files = nullptr;
  LogSink* log = nullptr;  // a log file, when one is kept
  // Whether the operator's lines go to stderr too: not where stderr is the
  // terminal that the screen is drawn on.
  bool notes_on_stderr = false;
};

extern PlatformServices Platform;
