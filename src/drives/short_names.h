// DOS short names: the 8.3 names the workstation sees for host names. The
// wildcard and case rules they are matched by are in link/dos_name_rules.h;
// the line's ISO-8859-1 text becomes a host name through Latin1ToUtf8
// (link/wire_format.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "link/dos_name_rules.h"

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
