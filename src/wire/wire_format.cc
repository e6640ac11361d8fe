#include "wire/wire_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

uint16_t BlockSum(const uint8_t* data, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  return sum;
}

void PutBlockTrailer(uint8_t* frame, size_t n) {
  const uint16_t sum = BlockSum(frame, n);
  frame[n] = static_cast<uint8_t>(sum >> 8);
  frame[n + 1] = static_cast<uint8_t>(sum & 0xFF);
}

bool HasBlockTrailer(const uint8_t* frame, size_t n) {
  const uint16_t sum = BlockSum(frame, n);
  return frame[n] == static_cast<uint8_t>(sum >> 8) &&
         frame[n + 1] == static_cast<uint8_t>(sum & 0xFF);
}

std::vector<uint8_t> BlockFrame(const uint8_t* data, size_t n) {
  std::vector<uint8_t> frame(data, data + n);
  if (n <= 1) return frame;
  frame.resize(n + 2);
  PutBlockTrailer(frame.data(), n);
  return frame;
}

LengthBytes EncodeLengthToWorkstation(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

uint32_t DecodeLengthToWorkstation(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

LengthBytes EncodeLengthFromWorkstation(uint32_t length) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

uint32_t DecodeLengthFromWorkstation(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

size_t FormatListingLine(const ListingFields& fields, char* line, size_t room) {
  const int shown = static_cast<int>(fields.name.size() < 12 ? fields.name.size() : 12);
  const unsigned day = fields.dos_date & 0x1F;
  const unsigned month = (fields.dos_date >> 5) & 0x0F;
  const unsigned year = 1980u + (fields.dos_date >> 9);
  const unsigned hours = fields.dos_time >> 11;
  const unsigned minutes = (fields.dos_time >> 5) & 0x3F;
  const unsigned seconds = (fields.dos_time & 0x1Fu) * 2;
  int length = 0;
  if (fields.is_dir) {
    length = std::snprintf(line, room, "D         %-12.*s       %02u/%02u/%u  %02u:%02u:%02u ",
                           shown, fields.name.data(), day, month, year, hours, minutes,
                           seconds);
  } else {
    // The size is 64-bit: a longer number only widens the line.
    length = std::snprintf(line, room,
                           " %8" PRIu64 " %-12.*s %c%c%c%c  %02u/%02u/%u  %02u:%02u:%02u ",
                           fields.size, shown, fields.name.data(), fields.hidden ? 'H' : '-',
                           fields.system ? 'S' : '-', fields.read_only ? 'R' : '-',
                           fields.archive ? 'A' : '-', day, month, year, hours, minutes,
                           seconds);
  }
  if (length < 0 || room == 0) return 0;
  return static_cast<size_t>(length) < room ? static_cast<size_t>(length) : room - 1;
}

std::string FormatListingLine(const ListingFields& fields) {
  char line[kListingLineRoom];
  return std::string(line, FormatListingLine(fields, line, sizeof line));
}

bool ParseListingLine(const std::string& line, ListingEntry* entry) {
  // Head: 'D' and nine blanks for a directory, else a blank and the size
  // (eight places or more); then a blank, the name in twelve places, a blank
  // and four attribute places; then "  dd/mm/yyyy  hh:mm:ss ".
  if (line.size() < 27) return false;
  ListingEntry e;
  size_t pos;
  if (line[0] == 'D') {
    e.is_dir = true;
    pos = 10;
  } else if (line[0] == ' ') {
    pos = 1;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t digits = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
      e.size = e.size * 10 + static_cast<uint64_t>(line[pos] - '0');
      ++pos;
    }
    if (pos == digits || pos < 9 || pos >= line.size() || line[pos] != ' ') return false;
    ++pos;
  } else {
    return false;
  }
  if (pos + 17 > line.size()) return false;
  e.name = line.substr(pos, 12);
  while (!e.name.empty() && e.name.back() == ' ') e.name.pop_back();
  if (e.name.empty()) return false;
  if (!e.is_dir) e.attributes = line.substr(pos + 13, 4);
  pos += 17;
  // Date and time as two words.
  std::vector<std::string> words;
  std::string word;
  for (size_t i = pos; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(line[i]);
    }
  }
  if (words.size() != 2) return false;
  e.date = words[0];
  e.time = words[1];
  *entry = e;
  return true;
}

std::vector<uint8_t> CommandText(uint8_t key, std::string_view argument) {
  std::vector<uint8_t> text(1 + argument.size());
  text[0] = key;
  std::copy(argument.begin(), argument.end(), text.begin() + 1);
  return text;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

bool Utf8ToLatin1(std::string_view utf8, std::string* latin1) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Only U+0080 to U+00FF fit: lead byte 0xC2 or 0xC3.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= utf8.size()) return false;
    unsigned char d = static_cast<unsigned char>(utf8[i + 1]);
    if ((d & 0xC0) != 0x80) return false;
    out.push_back(static_cast<char>(((c & 0x03) << 6) | (d & 0x3F)));
    ++i;
  }
  *latin1 = std::move(out);
  return true;
}
