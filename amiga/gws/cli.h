// GWS's command line in AmigaDOS keyword style, its commands, its messages
// and its return codes; portable over gws_os.h.
#pragma once

#include <stddef.h>

// Return codes, as AmigaDOS commands give them.
constexpr int kReturnOk = 0;
constexpr int kReturnWarn = 5;    // stopped by Ctrl-C
constexpr int kReturnError = 10;  // a command refused, or a local problem
constexpr int kReturnFail = 20;   // bad arguments, or the link failed

// Runs GWS with the text after the command name (as the shell passes it,
// a line end at the end is allowed). Returns the return code.
int RunGws(const char* arguments, size_t length);
