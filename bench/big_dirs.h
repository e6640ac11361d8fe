// Big directories: a tree fetched, a tree stored and a listing; and the DOS
// view's own share of that work with no line at all.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// One directory of |files| empty files on each side, at 115200 baud without
// latency: the time and Glimbrel's CPU to fetch it as a tree, to store a
// tree of as many files, and to list it. With |list_only| just the listing.
// |program| as for RunTransferCase.
void RunBigDirCase(size_t files, bool list_only, int* failures, const std::string& program = "");
// The DOS view's calls for a tree fetch, a listing and a tree store of
// |files| files, in this process; with |kept| false no names are kept.
void RunDosViewCase(size_t files, bool kept, int* failures);

}  // namespace bench
