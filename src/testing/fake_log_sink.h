// A log file's stand-in: the screen's text as it was given, and the
// operator's lines one by one.
#pragma once

#include <string>
#include <vector>

#include "platform/log_sink.h"

class FakeLogSink : public LogSink {
 public:
  void Append(const char* piece) override { text += piece; }
  void AppendLine(const char* line) override { lines.push_back(line); }
  std::string text;
  std::vector<std::string> lines;
};
