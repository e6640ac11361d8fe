// Tab completion for the shell: command words, and remote names from the
// listing of the directory being completed. Local names are left to the
// line editor's own file name completion.
#pragma once

#include <string>
#include <vector>

#include "wire/wire_format.h"

enum class CompletionKind {
  kCommand,     // the first word of a command
  kRemoteName,  // a remote file or directory
  kRemoteDir,   // a remote directory (cd, rmdir)
  kLocalName,   // a local name: the line editor's own completion
  kNothing,
};

// What the word starting at |word_start| of |line| names.
CompletionKind CompletionKindAt(const std::string& line, size_t word_start);
// The command words that begin with |prefix|.
std::vector<std::string> CompleteCommand(const std::string& prefix);
// The remote names that begin with |prefix| (UTF-8, as typed, with any
// directory part), from |entries| of the directory |prefix| names.
std::vector<std::string> CompleteRemoteName(const std::string& prefix, bool directories_only,
                                            const std::vector<ListingEntry>& entries);
// The directory part of a remote |prefix| ("GAMES\S" gives "GAMES").
std::string RemoteDirOfPrefix(const std::string& prefix);
