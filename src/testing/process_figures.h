// What tests and the benchmark read off a process: CPU time used, open
// descriptors, the monotonic time; and the text of a log line after its
// time stamp.
#pragma once

#include <sys/types.h>

#include <string>

// CPU seconds (user + system) process |pid| has used so far, all its threads
// together, in clock ticks as /proc/PID/stat counts them; -1 when unknown.
double CpuSeconds(pid_t pid);
// The same to the nanosecond, from the scheduler's count of each thread that
// is still running (/proc/PID/task/*/schedstat), else CpuSeconds(pid).
double ScheduledCpuSeconds(pid_t pid);
// The calling thread's CPU seconds so far.
double ThreadCpuSeconds();
// Seconds on the monotonic clock.
double NowSeconds();
// Resident memory of process |pid| in bytes, now (VmRSS) and at its highest
// so far (VmHWM), from /proc/PID/status; -1 when unknown.
long long ResidentBytes(pid_t pid);
long long PeakResidentBytes(pid_t pid);
// Descriptors this process has open now (a mark to compare with later).
int OpenDescriptorCount();

// Splits "2026-12-21T06:20:05.007+01:00 text" into its text; false when the
// line does not begin with such a time stamp.
bool TextAfterStamp(const std::string& line, std::string* text);
