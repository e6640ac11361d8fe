// Storing and fetching one file, timed, with Glimbrel's CPU, and the rows
// that show it.
#pragma once

#include <cstddef>
#include <string>

#include "bench/bench_case.h"

namespace bench {

struct TransferFigures {
  bool ok = false;
  std::string error;
  double seconds = 0;
  double cpu = 0;
};

// The heading of the rows that PrintTransfer prints.
void PrintTransferHeading();
// |baseline_block| is the baseline's time for one block cycle (0: none).
void PrintTransfer(const char* direction, const BenchCase& c, size_t size,
                   double baseline_block, const TransferFigures& f);
bool SameFile(const std::string& a, const std::string& b);
// The file every transfer moves: |size| bytes that do not compress.
bool WriteBenchFile(const std::string& path, size_t size);

// Stores a file of options.size bytes and fetches it back at |c|, printing
// a row for each. |program| empty: the glimbrel built beside the benchmark;
// otherwise the rows are |program|'s, labelled "old".
void RunTransferCase(const BenchOptions& options, const BenchCase& c, double baseline_block,
                     int* failures, const std::string& program = "");

// The same store and fetch at 115200 baud through ser2net's RFC 2217 export
// beside the direct cable, in one run, and the times' ratios.
void RunSer2netCase(const BenchOptions& options, int* failures);

}  // namespace bench
