// Where log lines go besides the screen: a log file that outlasts the run.
#pragma once

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Text as it goes to the screen, in pieces; a line is kept once its line
  // end comes. Blank lines are not kept.
  virtual void Append(const char* text) = 0;
  // A whole line of its own (without its line end), beside the screen's
  // lines; a screen line under way is not mixed into it.
  virtual void AppendLine(const char* line) = 0;
};
