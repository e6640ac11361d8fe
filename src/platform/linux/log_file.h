// The log file of --log=FILE: every line appended with the local time it
// began at ("2026-12-21T06:20:00.123+01:00 main(): Done").
//
// The file is opened for each write (O_APPEND), written with one write(2)
// and closed again, so a rotation (renamed, or copied and truncated) needs
// no signal: the next line goes to whatever file has the name by then.
//
// A line that is still under way is written as far as it goes (the wait
// that follows "main(): Getting Communication Parameters..." shows in the
// file as it does on the screen) and ended when its end comes. The same
// line again and again is written once and then counted: "... 12230 more
// times in 30 s" follows when another line comes, and at least once a
// minute while the repeats go on.
#pragma once

#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/log_sink.h"

class LogFile : public LogSink {
 public:
  // Opens |path| once to see that lines can be appended to it. Null with
  // |error| set ("cannot open log file PATH: reason") when not. |now| gives
  // the wall-clock time (tests give their own).
  static std::unique_ptr<LogFile> Open(const std::string& path, std::string* error,
                                       std::function<timespec()> now = nullptr);
  ~LogFile() override;

  void Append(const char* text) override;
  void AppendLine(const char* line) override;

 private:
  LogFile(std::string path, std::function<timespec()> now)
      : path_(std::move(path)), now_(std::move(now)) {}
  void EndLine();
  // Writes the part of the line under way that is not in the file yet.
  void WriteUnderWay();
  // Writes a whole line, and makes it the one that repeats are counted of.
  void WriteWholeLine(const timespec& stamp, const std::string& text);
  // Writes the count of repeats of the last line, if there were any.
  void WriteRepeats();
  void Write(const std::string& bytes);

  std::string path_;
  std::function<timespec()> now_;
  std::string line_;          // the line so far, without its time stamp
  timespec line_start_ = {};  // when it began
  bool in_line_ = false;
  size_t written_ = 0;        // how much of line_ the file has (0: not its stamp either)
  std::string last_;          // the last whole line in the file
  long repeats_ = 0;          // of last_, since it was written or counted
  timespec since_ = {};       // when last_ was written or its repeats were counted
  timespec last_repeat_ = {};
};

// Local ISO 8601 time with milliseconds and the offset from UTC.
std::string LocalTimeStamp(const timespec& when);
