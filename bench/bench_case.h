// The benchmark's cases and options, the protocol's ceiling, and a link
// set up for a case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/link_fixture.h"

namespace bench {

struct BenchCase {
  uint32_t baud;
  int64_t latency_us;
};

struct BenchOptions {
  size_t size = 2u << 20;
  std::vector<BenchCase> cases = {{115200, 0}, {115200, 1000}, {38400, 0}, {38400, 1000}};
  int idle_seconds = 10;
  int probes = 40;
  bool transfers = true;
  bool zmodem = true;
  std::string before;  // another glimbrel to run the transfers with too
  std::vector<size_t> big_dirs = {1000, 4000, 16000};
  size_t list_entries = 20000;
  bool dos_view = true;
  bool line_dirs = true;
  bool idle = true;
  bool ser2net = true;  // the same store and fetch through ser2net
};

// The speed index of |baud|, or -1.
int SpeedIndexOf(uint32_t baud);

// The protocol's best time for |size| bytes: each block of up to 255 bytes
// costs its size plus five characters (the size byte asked for or
// announced, the two-byte sum, the acknowledgement and its echo) and four
// one-way latencies.
double CeilingSeconds(size_t size, uint32_t baud, int64_t latency_us);

// One link set up at |c|'s speed: the cable, Glimbrel on a terminal of its
// own (the idle display needs one) serving a scratch drive, and the
// workstation's end. |program| empty: the glimbrel just built. With
// |through_ser2net| Glimbrel reaches its end of the cable through ser2net.
bool StartSession(e2e::Link& session, const BenchCase& c, bool verbose, std::string* error,
                  const std::string& program = "", bool through_ser2net = false);

}  // namespace bench
