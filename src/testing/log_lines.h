// The lines of a log file of --log=FILE, as tests read them.
#pragma once

#include <string>
#include <vector>

// Put before a line that has no time stamp, so that a comparison shows it.
inline constexpr char kNoTimeStamp[] = "(no time stamp) ";

// Each line of |path| without its time stamp (TextAfterStamp); a line
// without one comes back whole behind kNoTimeStamp, and a last line without
// its line end (one still under way) as it is.
std::vector<std::string> LogLines(const std::string& path);

// Whether every line of |lines| had its time stamp.
bool AllStamped(const std::vector<std::string>& lines);
