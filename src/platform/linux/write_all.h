// Writing a whole buffer to a descriptor that may be non-blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes all |n| bytes, waiting up to a second at a time where |fd| has no
// room yet; gives up on any other failure (the terminal is gone and nothing
// more can be shown). Only write(2) and poll(2): async-signal-safe.
void WriteAllOrGiveUp(int fd, const char* data, size_t n);

// The call that writes: write(2), or send(2) with flags of its own.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t n);

// Writes all |n| bytes with |put|, again after an interruption; where |fd|
// has no room yet, waits for it serving a user break. False when the far
// end hung up, the call failed, or the wait did.
bool WriteAllServingBreak(int fd, const void* data, size_t n, WriteCall put);
