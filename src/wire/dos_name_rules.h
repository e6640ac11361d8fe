// The DOS rules for names that both ends apply: wildcard matching on short
// names and case-blind comparison. Glimbrel matches the workstation's
// patterns with them; glimbrel-ws's shell uses the same rules on the
// listings it gets back.
#pragma once

#include <string>
#include <string_view>

inline char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool HasDosWildcards(std::string_view pattern);

// DOS wildcard matching on a short name: '*' fills the rest of the name or
// the extension, '?' matches one character or nothing at the end of a part.
// "*.*" matches every name, "*" only names without extension. "." and ".."
// match as themselves.
bool MatchesDosPattern(std::string_view pattern, std::string_view short_name);

std::string ToUpperAscii(std::string_view text);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when two UTF-8 names differ only in the case of ASCII or ISO-8859-1
// letters (readme.txt, README.TXT; caf\u00e9, CAF\u00c9).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Upper case for ASCII letters and for the ISO-8859-1 letters U+00E0 to
// U+00FE (but U+00F7): two names are equal ignoring case when these are.
std::string FoldCase(std::string_view text);
