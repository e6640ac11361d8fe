// DOS short names: the 8.3 names the workstation sees for host names. The
// wildcard and case rules they are matched by are in wire/dos_name_rules.h;
// the line's ISO-8859-1 text becomes a host name through Latin1ToUtf8
// (wire/wire_format.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire/dos_name_rules.h"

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
// names: it is what a directory shows when Glimbrel first reads it, and a
// fresh start over the same directory gives the same names again
// (ShortNameTable keeps them from then on while the directory changes).
// What a mangled name is built from: up to six characters of the stem and
// up to three of the extension, upper case.
struct MangleKey {
  std::string base;
  std::string extension;
  bool operator<(const MangleKey& other) const {
    return base != other.base ? base < other.base : extension < other.extension;
  }
};
MangleKey MangleKeyOf(std::string_view host);

// The mangled name numbered |n| ("LONGNA~1.TXT"): the base gives way to a
// long number.
std::string MangledName(const MangleKey& key, int n);

std::vector<std::string> AssignShortNames(const std::vector<std::string>& host_names);
