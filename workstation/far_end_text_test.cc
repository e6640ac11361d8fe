#include "workstation/far_end_text.h"

#include <gtest/gtest.h>

#include "wire/wire_format.h"

namespace {

TEST(TerminalSafe, NoByteFromTheFarEndActsOnTheTerminal) {
  struct Case {
    const char* name;
    std::string far_end;  // ISO-8859-1, as on the line
    std::string shown;    // UTF-8
  };
  const Case cases[] = {
      {"plain names stay", "C:\\GAMES\\SAVE.DAT", "C:\\GAMES\\SAVE.DAT"},
      {"Latin-1 letters stay", "G\xC4ME\xDF", "G\xC3\x84ME\xC3\x9F"},
      {"OSC set-title", "\x1B]0;owned\x07X.TXT", "?]0;owned?X.TXT"},
      {"CSI clear screen", "\x1B[2JX", "?[2JX"},
      {"C1 CSI", "\x9B" "2JX", "?2JX"},
      {"every C1", "\x80\x85\x9F\xA0", "???\xC2\xA0"},
      {"CR never returns the line", "FAKE\rREAL", "FAKE?REAL"},
      {"LF, TAB, BS, DEL, NUL", std::string("A\nB\tC\bD\x7F" "E\0F", 11), "A?B?C?D?E?F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string utf8 = Latin1ToUtf8(c.far_end);
    EXPECT_EQ(TerminalSafe(utf8), c.shown);
    EXPECT_EQ(HasControlCharacters(utf8), c.shown != utf8);
  }
}

// Bytes that are no UTF-8 at all (a raw 0x9B, a cut sequence, an overlong
// form of ESC) are never passed on either.
TEST(TerminalSafe, BytesThatAreNoUtf8BecomeQuestionMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x9B" "2J", "?2J"},
      {"A\xC3", "A?"},
      {"\xC0\x9B", "??"},              // overlong
      {"\xED\xA0\x80", "???"},         // a surrogate
      {"\xE2\x80\xA6 ok", "\xE2\x80\xA6 ok"},  // a whole character stays
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(TerminalSafe(text), shown) << text;
    EXPECT_TRUE(HasControlCharacters(text) || text == shown);
  }
  EXPECT_FALSE(HasControlCharacters("DOS?.TXT"));  // a '?' of its own is no control
}

}  // namespace
