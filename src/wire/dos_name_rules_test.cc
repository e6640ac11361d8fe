#include "wire/dos_name_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(MatchesDosPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README.TXT", true}, {"*.*", "NOEXT", true}, {"*.*", ".", true},
      {"*.*", "..", true},         {"*", "NOEXT", true},     {"*", "README.TXT", false},
      {"*.TXT", "README.TXT", true}, {"*.txt", "README.TXT", true},
      {"*.TXT", "README.DOC", false}, {"*.TXT", "TXT", false},
      {"A?C.*", "ABC.TXT", true},  {"A?C.*", "AXC", true},   {"A?C.*", "AC.TXT", false},
      {"A?C.*", "ABBC.TXT", false}, {"AB?.*", "AB.TXT", true}, {"AB??????.*", "AB", true},
      {"README.TXT", "README.TXT", true}, {"README.TXT", "README.TX", false},
      {"R*.T*", "README.TXT", true}, {"R*X.*", "RX", true},  // '*' ends the part
      {"*.", "NOEXT", true},       {"*.", "A.B", false},     {"?.?", "A.B", true},
      {"????????.???", "ABCDEFGH.IJK", true}, {"*.*", "~1", true},
      {"*.TXT", ".", false},       {"..", "..", true},       {".", "..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesDosPattern(c.pattern, c.name), c.match)
        << c.pattern << " vs " << c.name;
  }
}

TEST(EqualsIgnoringCaseTest, FoldsAsciiAndLatin1Letters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"readme.txt", "README.TXT", true},  {"caf\xC3\xA9", "CAF\xC3\x89", true},
      {"\xC3\xBE", "\xC3\x9E", true},       {"\xC3\xB7", "\xC3\x97", false},  // not letters
      {"a", "b", false},                   {"abc", "ab", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a;
}

}  // namespace
