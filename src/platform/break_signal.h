// User break (Ctrl-C, SIGTERM, SIGHUP). The signal handler only sets a flag
// and writes to a self-pipe; every wait of the program watches that pipe
// (PollServingBreak) and calls ServicePendingBreak(), which runs the break
// action outside the handler.
// Other handlers use the same pipe to be served outside signal context.
#pragma once

#include <cstdint>

// Makes the pipe and has SIGINT, SIGTERM and SIGHUP caught as breaks
// (CatchBreakSignals in signals.h); SIGINT and SIGHUP stay ignored where the
// program was started with them ignored (nohup).
void InstallBreakSignals();
// Readable while a break is pending; -1 before InstallBreakSignals().
int BreakSignalFd();
bool BreakPending();
// The action run for a pending break. It must not return (it ends the process).
void SetBreakAction(void (*action)());
// Runs the break action when a break is pending, then the wake action when
// a wake is pending; returns otherwise. Called by every wait that saw the
// pipe readable.
void ServicePendingBreak();

// The end of the run for a device that can never come back, called at a
// wait between commands with one line saying why; it must not return (it
// ends the process). Without one the process ends with status 1.
void SetDeviceLostAction(void (*action)(const char* why));
[[noreturn]] void EndOnDeviceLost(const char* why);

// For a signal handler with news other than a break (the terminal was
// resized, the program was continued after a stop): makes the waits return
// to ServicePendingBreak(), which runs the wake action in the waiting code.
// Async-signal-safe; does nothing before InstallBreakSignals().
void WakeFromSignal();
// For the break signals' handler: a break is pending. Async-signal-safe.
void NoteBreakFromSignal();
void SetWakeAction(void (*action)());

// The wait behind the program's waits: ppoll(2) on |fd| for |events| (fd < 0:
// on nothing but the pipe) and on the break pipe, for up to |timeout_us|
// (negative: without limit). A pending break or wake is served before it
// returns. Returns |fd|'s revents; 0 when the time ran out or only the pipe
// woke it; -1 when ppoll failed for a reason other than a signal.
int PollServingBreak(int fd, short events, int64_t timeout_us);
