// Byte helpers for tests: whole files read and written, and byte patterns
// in which every block differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whole file |path| into |contents|; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* contents);
// Writes |contents| to |path| (made or emptied first); true when all of it
// was written and the file closed cleanly.
bool WriteWholeFile(const std::string& path, const std::string& contents);
// The contents of |path|, or "<missing>" when it cannot be read (a check's
// message then says so).
std::string FileAt(const std::string& path);
// Whether |path| names anything, a dangling link included.
bool PathExists(const std::string& path);
// How many entries directory |path| holds, leaving out those whose names
// begin with a dot; 0 when it cannot be read.
size_t EntriesIn(const std::string& path);

// |count| bytes offset + i * step for i = 0, 1, 2, ..., wrapping at 256
// (by default 0, 1, 2, ...: every byte value in turn).
std::vector<uint8_t> BytePattern(size_t count, unsigned step = 1, unsigned offset = 0);
