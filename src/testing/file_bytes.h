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
// Whether |path| names anything, a dangling link included.
bool PathExists(const std::string& path);

// |count| bytes offset + i * step for i = 0, 1, 2, ..., wrapping at 256
// (by default 0, 1, 2, ...: every byte value in turn).
std::vector<uint8_t> BytePattern(size_t count, unsigned step = 1, unsigned offset = 0);
