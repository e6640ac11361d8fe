// doc/protocol.md's worked examples, read from the document and checked byte
// for byte against exchanges built here from the wire-format module, so that
// the document cannot drift from the bytes both ends put on the line.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wire/protocol.h"
#include "wire/wire_format.h"
#include "testing/file_bytes.h"

namespace {

// Bytes on the line, each with its sender: 'W' the workstation, 'P' Glimbrel.
struct Exchange {
  std::vector<std::pair<char, uint8_t>> bytes;

  void Raw(char from, std::vector<uint8_t> data) {
    for (uint8_t b : data) bytes.emplace_back(from, b);
  }
  // A block: its frame; from two bytes on, the receiver's 'Y' and its echo.
  void Block(char from, const std::vector<uint8_t>& payload) {
    Raw(from, BlockFrame(payload.data(), payload.size()));
    if (payload.size() < 2) return;
    Raw(from == 'W' ? 'P' : 'W', {AckByte});
    Raw(from, {AckByte});
  }
  void Block(char from, const std::string& text) {
    Block(from, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // A command's opening: '?', '!', the length, '!', the text.
  void Command(uint8_t key, const std::string& argument = "") {
    const std::vector<uint8_t> text = CommandText(key, argument);
    Raw('W', {ReadyByte});
    Raw('P', {DoneByte});
    Raw('W', {static_cast<uint8_t>(text.size())});
    Raw('P', {DoneByte});
    Block('W', text);
  }

  // "W: 3F P: 21 ...", one run for each sender in turn.
  std::string Text() const {
    std::string text;
    char from = 0;
    for (const auto& [sender, byte] : bytes) {
      if (sender != from) {
        if (!text.empty()) text += '\n';
        text += sender;
        text += ':';
        from = sender;
      }
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", byte);
      text += hex;
    }
    return text;
  }
};

std::vector<uint8_t> Bytes(const LengthBytes& length) {
  return std::vector<uint8_t>(length.begin(), length.end());
}

// An example as the document writes it: its lines that begin with W: or P:.
// A token of two hexadecimal digits is a byte, a text in quotes its
// characters ("␣" a space), "..." the run between its neighbours; the first
// other token begins a comment.
bool ParseExample(const std::vector<std::string>& lines, Exchange* exchange, std::string* error) {
  for (const std::string& line : lines) {
    std::istringstream words(line);
    std::string word;
    char from = 0;
    bool run = false;
    while (words >> word) {
      if (word == "W:" || word == "P:") {
        from = word[0];
        continue;
      }
      if (from == 0) break;  // a note such as "(command text 35)"
      if (word == "...") {
        run = true;
        continue;
      }
      if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
        const std::string blank = "␣";
        for (size_t i = 1; i + 1 < word.size(); ++i) {
          const bool is_blank = word.compare(i, blank.size(), blank) == 0;
          exchange->Raw(from, {static_cast<uint8_t>(is_blank ? ' ' : word[i])});
          if (is_blank) i += blank.size() - 1;
        }
        continue;
      }
      if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
          !std::isxdigit(static_cast<unsigned char>(word[1])) || std::islower(word[0]) ||
          std::islower(word[1]))
        break;
      const uint8_t byte = static_cast<uint8_t>(std::stoi(word, nullptr, 16));
      if (run) {
        if (exchange->bytes.empty()) {
          *error = "'...' with no byte before it: " + line;
          return false;
        }
        const int last = exchange->bytes.back().second;
        const int step = byte > last ? 1 : -1;
        for (int b = last + step; b != byte; b += step)
          exchange->Raw(from, {static_cast<uint8_t>(b)});
        run = false;
      }
      exchange->Raw(from, {byte});
    }
  }
  return true;
}

// The examples of the document by name: the indented block after each
// "<!-- worked example: NAME -->". An indented block with W: or P: lines
// and no name is an error: every example is checked.
std::map<std::string, std::vector<std::string>> ExamplesIn(const std::string& document,
                                                           std::vector<std::string>* unnamed) {
  std::map<std::string, std::vector<std::string>> examples;
  std::istringstream in(document);
  const std::string marker = "<!-- worked example: ";
  std::string name;
  std::vector<std::string> block;
  bool in_block = false;
  auto finish = [&] {
    bool has_bytes = false;
    for (const std::string& line : block)
      if (line.find("W: ") != std::string::npos || line.find("P: ") != std::string::npos)
        has_bytes = true;
    if (has_bytes) {
      if (name.empty())
        unnamed->push_back(block.front());
      else
        examples[name] = block;
    }
    name.clear();
    block.clear();
    in_block = false;
  };
  for (std::string line; std::getline(in, line);) {
    const bool indented = line.rfind("    ", 0) == 0;
    if (in_block && !indented) finish();
    if (line.rfind(marker, 0) == 0) {
      name = line.substr(marker.size(), line.find(" -->") - marker.size());
      continue;
    }
    if (indented) {
      in_block = true;
      block.push_back(line);
    } else if (!line.empty()) {
      name.clear();  // a name stands right before its example
    }
  }
  if (in_block) finish();
  return examples;
}

std::vector<uint8_t> Counting(int from, int to) {
  std::vector<uint8_t> bytes;
  const int step = to >= from ? 1 : -1;
  for (int b = from;; b += step) {
    bytes.push_back(static_cast<uint8_t>(b));
    if (b == to) break;
  }
  return bytes;
}

// What each example must show, built from the module.
std::map<std::string, std::function<void(Exchange&)>> Expected() {
  const std::string readme = FormatListingLine(
      {.size = 1234, .name = "README.TXT", .read_only = true, .archive = true,
       .dos_date = 0x1AB1, .dos_time = 0x7404});  // 17/05/1993 14:32:08
  const std::string subdir = FormatListingLine(
      {.is_dir = true, .name = "SUBDIR", .dos_date = 0x1963, .dos_time = 0x48A0});
  // An item of a fetch: found, 'F', length, name, '!', then K = the length.
  auto fetch_file = [](Exchange& e, const std::string& name, const std::vector<uint8_t>& data) {
    e.Raw('P', {DoneByte});
    e.Raw('W', {ReadyByte});
    e.Raw('P', {FileByte});
    e.Raw('W', {ReadyByte});
    e.Block('P', Bytes(EncodeLengthToWorkstation(static_cast<uint32_t>(data.size()))));
    e.Raw('W', {ReadyByte});
    e.Raw('P', {static_cast<uint8_t>(name.size())});
    e.Raw('W', {ReadyByte});
    e.Block('P', name);
    e.Raw('W', {ReadyByte});
    e.Raw('P', {DoneByte});
    e.Raw('W', {static_cast<uint8_t>(data.size())});
    e.Block('P', data);
  };
  // An item of a store: kind, protection, name, length, the data in one block.
  auto store_file = [](Exchange& e, const std::string& name, const std::vector<uint8_t>& data) {
    e.Raw('P', {DoneByte});
    e.Raw('W', {FileByte});
    e.Raw('P', {DoneByte});
    e.Raw('W', {OverwriteByte});
    e.Raw('P', {DoneByte});
    e.Raw('W', {static_cast<uint8_t>(name.size())});
    e.Raw('P', {DoneByte});
    e.Block('W', name);
    e.Raw('P', {DoneByte});
    e.Block('W', Bytes(EncodeLengthFromWorkstation(static_cast<uint32_t>(data.size()))));
    if (!data.empty()) {
      e.Raw('P', {static_cast<uint8_t>(data.size())});
      e.Block('W', data);
    }
    e.Raw('P', {DoneByte});
  };
  return {
      {"damaged-block",
       [](Exchange& e) {
         std::vector<uint8_t> damaged = BlockFrame(std::vector<uint8_t>{0x41, 0x42}.data(), 2);
         damaged[1] = 0x43;
         e.Raw('W', damaged);
         e.Raw('P', {NakByte});
         e.Block('W', std::vector<uint8_t>{0x41, 0x42});
       }},
      {"parameter-exchange",
       [](Exchange& e) {
         for (uint8_t b : {kMethodUartByte, uint8_t{9}, uint8_t{3}, uint8_t{3}}) {
           e.Raw('W', {b});
           e.Raw('P', {DoneByte});
         }
       }},
      {"negotiation-try",
       [](Exchange& e) {
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DoneByte});
         e.Block('W', Counting(0, 254));
         e.Raw('P', {DoneByte});
         e.Raw('W', {ReadyByte});
         e.Block('P', Counting(254, 0));
         e.Raw('W', {DoneByte});
         e.Raw('P', {DoneByte});
       }},
      {"command-opening",
       [](Exchange& e) {
         e.Raw('W', {LinkCheckByte});
         e.Raw('P', {DoneByte});
         e.Command(kKeySendToAmiga, "GAMES\\SAVE.DAT");
       }},
      {"quit", [](Exchange& e) { e.Command(kKeyQuit); }},
      {"listing",
       [readme, subdir](Exchange& e) {
         e.Command(kKeyDir);
         for (const std::string& line : {readme, subdir}) {
           e.Raw('P', {static_cast<uint8_t>(line.size())});
           e.Raw('W', {ReadyByte});
           e.Block('P', line);
           e.Raw('W', {ReadyByte});
         }
         e.Raw('P', {0});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DoneByte});
       }},
      {"cd-drive",
       [](Exchange& e) {
         e.Raw('P', {DoneByte});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {3});
         e.Raw('W', {ReadyByte});
         e.Block('P', "D:\\");
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DoneByte});
       }},
      {"cd-dot",
       [](Exchange& e) {
         e.Command(kKeyChangeDir, ".");
         e.Raw('P', {DoneByte});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {3});
         e.Raw('W', {ReadyByte});
         e.Block('P', "C:\\");
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DoneByte});
       }},
      {"fetch-file", [fetch_file](Exchange& e) { fetch_file(e, "HI.TXT", {0x68, 0x69}); }},
      {"fetch-tree",
       [fetch_file](Exchange& e) {
         e.Command(kKeySendToAmiga, "T");
         e.Raw('P', {DoneByte});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DirByte});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {1});
         e.Raw('W', {ReadyByte});
         e.Block('P', "T");
         e.Raw('W', {ReadyByte});
         fetch_file(e, "HI.TXT", {0x68, 0x69});
         e.Raw('P', {EndByte});
         e.Raw('W', {ReadyByte});
         e.Raw('P', {DoneByte});
       }},
      {"store-file", [store_file](Exchange& e) { store_file(e, "A.B", {0x7A}); }},
      {"store-empty-file", [store_file](Exchange& e) { store_file(e, "EMPTY.TXT", {}); }},
      {"store-tree",
       [store_file](Exchange& e) {
         e.Command(kKeyReceiveFromAmiga);
         e.Raw('P', {DoneByte});
         e.Raw('W', {DirByte});
         e.Raw('P', {DoneByte});
         e.Raw('W', {1});
         e.Raw('P', {DoneByte});
         e.Block('W', "T");
         e.Raw('P', {DoneByte});
         e.Raw('W', {ReadyByte});
         store_file(e, "X.TXT", {0x7A});
         e.Raw('W', {EndByte});
         e.Raw('P', {DoneByte});
       }},
  };
}

TEST(ProtocolDocument, EveryWorkedExampleHasTheBytesOfTheWireFormat) {
  std::string document;
  ASSERT_TRUE(ReadWholeFile(std::string(GLIMBREL_SOURCE_DIR) + "/doc/protocol.md", &document));
  std::vector<std::string> unnamed;
  const auto examples = ExamplesIn(document, &unnamed);
  EXPECT_TRUE(unnamed.empty()) << "an example without its name, so unchecked: " << unnamed[0];
  const auto expected = Expected();
  for (const auto& [name, build] : expected) {
    SCOPED_TRACE(name);
    const auto found = examples.find(name);
    if (found == examples.end()) {
      ADD_FAILURE() << "doc/protocol.md has no example " << name;
      continue;
    }
    Exchange written, built;
    std::string error;
    ASSERT_TRUE(ParseExample(found->second, &written, &error)) << error;
    build(built);
    EXPECT_EQ(written.Text(), built.Text());
  }
  for (const auto& [name, lines] : examples)
    EXPECT_TRUE(expected.count(name) == 1) << "no check for the example " << name;
}

// The reader itself: a comment never counts, and a run counts either way.
TEST(ProtocolDocument, ExamplesAreReadAsWritten) {
  Exchange e;
  std::string error;
  ASSERT_TRUE(ParseExample({"    W: 48    P: 21   'H' AB", "    (note 33 44)",
                            "    W: 02 ... 05 \"A␣B\" 7E FF ... FD"},
                           &e, &error))
      << error;
  EXPECT_EQ(e.Text(), "W: 48\nP: 21\nW: 02 03 04 05 41 20 42 7E FF FE FD");
}

}  // namespace
