// The log file of --log=FILE: every line appended with the local time it
// began at ("2026-12-21T06:20:00.123+01:00 main(): Done").
//
// The file is opened for each line (O_APPEND), written with one write(2) and
// closed again, so a rotation (renamed, or copied and truncated) needs no
// signal: the next line goes to whatever file has the name by then.
#pragma once

#include <time.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/log_sink.h"

class LogFile : public LogSink {
 public:
  // Opens |path| once to see that lines can be appended to it. Null with
  // |error| set ("cannot open log file PATH: reason") when not.
  static std::unique_ptr<LogFile> Open(const std::string& path, std::string* error);

  void Append(const char* text) override;

 private:
  explicit LogFile(std::string path) : path_(std::move(path)) {}
  void WriteLine();

  std::string path_;
  std::string line_;   // the line so far, its time stamp in front
  bool in_line_ = false;
};

// Local ISO 8601 time with milliseconds and the offset from UTC.
std::string LocalTimeStamp(const timespec& when);
