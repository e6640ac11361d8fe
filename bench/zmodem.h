// ZMODEM (lrzsz) over the same cable: a streaming protocol's share of the
// line.
#pragma once

#include <cstddef>

#include "bench/bench_case.h"
#include "bench/transfers.h"

namespace bench {

// ZMODEM moving a file of |size| bytes over the cable at |c|'s speed and
// latency; |f|'s CPU is the receiver's.
void ZmodemTransfer(const BenchCase& c, size_t size, TransferFigures* f);

}  // namespace bench
