// User break (Ctrl-C, SIGTERM, SIGHUP). The signal handler only sets a flag
// and writes to a self-pipe; every wait of the program watches that pipe and
// calls ServicePendingBreak(), which runs the break action outside the handler.
#pragma once

// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void InstallBreakSignals();
// Readable while a break is pending; -1 before InstallBreakSignals().
int BreakSignalFd();
bool BreakPending();
// The action run for a pending break. It must not return (it ends the process).
void SetBreakAction(void (*action)());
// Runs the break action when a break is pending; returns otherwise.
void ServicePendingBreak();
