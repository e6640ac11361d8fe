// How things look on the line, for both ends: block frames, the two file
// length encodings, the listing line, command texts, and the character set
// of names. Glimbrel, the workstation peer, the fuzz targets and the tests
// all build and read these bytes here; wire_format_test.cc pins them to
// worked examples, byte by byte, so that one mistake cannot pass both ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

// ------------------------------------------------------------ block frames

// The 16-bit sum of a block's bytes, carried in its trailer.
uint16_t BlockSum(const uint8_t* data, size_t n);
// Bytes on the line for a block of |n| payload bytes: 2 to 256 bytes carry
// a two-byte trailer; 0 or 1 byte travel raw.
constexpr size_t FrameLength(size_t n) { return n <= 1 ? n : n + 2; }
// Writes the trailer of the |n| payload bytes at |frame| behind them: the
// sum, high byte first. |frame| has room for n + 2 bytes; n >= 2.
void PutBlockTrailer(uint8_t* frame, size_t n);
// True when the two bytes behind the |n| payload bytes at |frame| are their
// trailer.
bool HasBlockTrailer(const uint8_t* frame, size_t n);
// The frame of a block: the payload, and its trailer when it has one.
std::vector<uint8_t> BlockFrame(const uint8_t* data, size_t n);

// --------------------------------------------------------- file lengths

// A file's length travels as a 4-byte block, in a different byte order in
// each direction.
using LengthBytes = std::array<uint8_t, 4>;
// Glimbrel to the workstation (a file it sends): most significant byte first.
LengthBytes EncodeLengthToWorkstation(uint32_t length);
uint32_t DecodeLengthToWorkstation(const uint8_t* bytes);
// The workstation to Glimbrel (a file it stores): least significant first.
LengthBytes EncodeLengthFromWorkstation(uint32_t length);
uint32_t DecodeLengthFromWorkstation(const uint8_t* bytes);

// ---------------------------------------------------------- listing line

// What a listing line shows of one entry.
struct ListingFields {
  bool is_dir = false;
  uint64_t size = 0;           // files only
  std::string_view name;       // at most 12 characters are shown
  bool hidden = false;         // files only: the letters H S R A
  bool system = false;
  bool read_only = false;
  bool archive = false;
  uint16_t dos_date = 0;       // day 0-4, month 5-8, year - 1980 9-15
  uint16_t dos_time = 0;       // seconds / 2 0-4, minutes 5-10, hours 11-15
};
// Room a listing line needs: 50 characters with a size of up to eight
// digits, 62 with the widest size, and the terminating zero.
constexpr size_t kListingLineRoom = 64;
// Writes the line of |fields| and a terminating zero to |line| (|room|
// bytes); returns the line's length. The date fields print as they decode,
// whatever their range (seconds 31 shows as 62).
size_t FormatListingLine(const ListingFields& fields, char* line, size_t room);
std::string FormatListingLine(const ListingFields& fields);

// One listing line as the workstation reads it back.
struct ListingEntry {
  bool is_dir = false;
  uint64_t size = 0;
  std::string name;
  std::string attributes;  // "HSRA" letters or '-', files only
  std::string date;        // dd/mm/yyyy
  std::string time;        // hh:mm:ss
};
bool ParseListingLine(const std::string& line, ListingEntry* entry);

// ---------------------------------------------------------- command texts

// The longest argument a command text can carry: the text is one block of
// at most kMaxDataBlock bytes, the key among them.
constexpr size_t kMaxCommandArgument = kMaxDataBlock - 1;
// The text of a command packet: the key, then the argument (ISO-8859-1).
std::vector<uint8_t> CommandText(uint8_t key, std::string_view argument = {});

// ---------------------------------------------------------- character set

// Names and texts on the line are ISO-8859-1; the host's names are UTF-8.
std::string Latin1ToUtf8(std::string_view text);
// False when |utf8| is not valid UTF-8 or holds a character above U+00FF.
bool Utf8ToLatin1(std::string_view utf8, std::string* latin1);
