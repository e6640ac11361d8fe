// Waiting for a command: Glimbrel's CPU share, and how long an 'L' probe
// takes to be answered, beside a program that does nothing else.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Glimbrel's CPU share over |seconds| while it waits for a command.
bool IdleShare(bool verbose, int seconds, double* share, std::string* error);
// The times from an 'L' sent to its answer read, in milliseconds, sorted.
bool ProbeTimes(bool verbose, int probes, std::vector<double>* times, std::string* error);
// The value below which |percent| of the sorted |times| lie.
double Percentile(const std::vector<double>& times, int percent);
// The same probes answered by a program that does nothing else.
bool ProbeBaseline(int probes, std::vector<double>* times, std::string* error);

}  // namespace bench
