#include "testing/log_lines.h"

#include <fstream>

#include "testing/process_figures.h"

std::vector<std::string> LogLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::string text;
    lines.push_back(TextAfterStamp(line, &text) ? text : kNoTimeStamp + line);
  }
  return lines;
}

bool AllStamped(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (line.rfind(kNoTimeStamp, 0) == 0) return false;
  return true;
}
