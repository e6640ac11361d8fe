// The drive a DOS path names by its "L:" prefix.
#pragma once

// 0 for "A:...", 3 for "d:..."; -1 when the path starts with no drive.
inline int DriveOfPath(const char* path) {
  if (path[0] == '\0' || path[1] != ':') return -1;
  const char letter = path[0];
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}
