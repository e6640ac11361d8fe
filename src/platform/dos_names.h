// DOS names: 8.3 short names for host names, DOS wildcard matching, and
// case-blind comparison of the host's UTF-8 names. The line's ISO-8859-1
// text becomes a host name through Latin1ToUtf8 (link/wire_format.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True for a character DOS allows in a short name (letters, digits and
// ! # $ % & ' ( ) - @ ^ _ ` { } ~).
bool IsDosNameChar(char c);

// True for a valid 8.3 name: 1-8 allowed characters, optionally '.' and 1-3
// more. Case is not looked at.
bool IsDosShortName(std::string_view name);

// The short names of one directory's entries, in the order of |host_names|
// (which must be distinct). A valid 8.3 name that no other entry equals
// ignoring case is shown upper case; every other name gets a unique name
// with '~' of at most 12 characters. The result depends only on the set of
// names, so it stays the same while the directory does not change.
std::vector<std::string> AssignShortNames(const std::vector<std::string>& host_names);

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
