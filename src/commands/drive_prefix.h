// What the tree walks of both directions share: the drive a DOS path names
// by its "L:" prefix, and how deep a tree may go.
#pragma once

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
