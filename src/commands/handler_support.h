// What the command handlers share: one-byte answers, the argument of the
// command text, the drive a DOS path names, and the depth a tree walk may
// reach.
#pragma once

#include <cstdint>

#include "link/blocks.h"
#include "link/transfer_buffer.h"
#include "serial/status.h"

// Sends one byte and waits for the workstation's ReadyByte.
inline StatusCode SendByteAndAwait(uint8_t byte) {
  SendByte(byte);
  return AwaitReady();
}

// Ends the command text right behind its length and returns the argument
// (the text behind the key). The buffer has room for the zero even behind a
// text of 255 bytes.
inline char* TerminateArgument() {
  const int length = TransferBuffer[0];
  TransferBuffer[kNameArea + length] = 0;
  // An empty packet carries no key and no argument: read no stale name.
  if (length == 0) TransferBuffer[kNameArea + 1] = 0;
  return reinterpret_cast<char*>(&TransferBuffer[kNameArea + 1]);
}

// 0 for "A:...", 3 for "d:..."; -1 when the path starts with no drive.
inline int DriveOfPath(const char* path) {
  if (path[0] == '\0' || path[1] != ':') return -1;
  const char letter = path[0];
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

// Directory levels a walk may stand in at once, the top one counted. Each
// level costs stack and host calls that grow with the depth, so a workstation
// nesting directories without end meets a refusal instead of exhausting the
// stack; DOS paths of 64 characters never come near it.
constexpr int kMaxTreeLevels = 64;

// Counts one directory level of a walk for as long as it lives.
class TreeLevel {
 public:
  explicit TreeLevel(int* levels) : levels_(levels) { ++*levels_; }
  ~TreeLevel() { --*levels_; }
  TreeLevel(const TreeLevel&) = delete;
  TreeLevel& operator=(const TreeLevel&) = delete;
  bool TooDeep() const { return *levels_ > kMaxTreeLevels; }

 private:
  int* levels_;
};
