// The command handlers. Each returns a StatusCode, 0 on success, and speaks
// to the workstation itself through the block layer.
#pragma once

#include <cstdint>

#include "serial/status.h"

// DIR: one listing line per entry of the current directory, then an end mark.
StatusCode SendDirEntriesToAmiga();
// Send a file or tree named by the command text.
StatusCode SendToAmiga();
StatusCode SendFileToAmiga(const char* name);
StatusCode SendDirToAmiga(const char* name);
// Receive a file or tree; the name comes in the exchange.
StatusCode ReceiveFileFromAmiga();
StatusCode ReceiveDirFromAmiga();
// code 54 makes, 55 removes the directory named by the command text.
StatusCode MakeOrRemoveDir(int32_t code);
StatusCode DeleteFileCmd();
StatusCode ChangeDirCmd();
StatusCode QuitCmd();
