// What the machine allows, measured beside each case: the block cycle
// between two programs that do nothing else over the cable, and a turn over
// a bare pty pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/bench_case.h"
#include "tests/support/harness.h"

namespace bench {

// An end of the cable opened raw at |baud|; -1 on failure.
int OpenRawEnd(const std::string& path, uint32_t baud);
// Reads exactly |n| bytes; false on an error, end of file, or ten seconds
// without a byte (a clean cable loses nothing, so that is a broken one).
bool ReadExactly(int fd, uint8_t* data, size_t n);
bool WriteAll(int fd, const uint8_t* data, size_t n);

// The cable with both ends opened raw at |baud| by the benchmark itself,
// for the baselines. The ends close with it.
class RawCable {
 public:
  bool Start(const std::vector<std::string>& args, uint32_t baud, std::string* error) {
    if (!cable_.Start(args, error)) return false;
    a_ = OpenRawEnd(cable_.a(), baud);
    b_ = OpenRawEnd(cable_.b(), baud);
    if (a_ < 0 || b_ < 0) {
      *error = "cannot open the cable's ends";
      return false;
    }
    // The speed change must reach the cable before the first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
  }
  ~RawCable() {
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }
  // Ends the cable: a program still waiting on an end sees it go away.
  void Stop() { cable_.Stop(); }
  int a() const { return a_; }
  int b() const { return b_; }

 private:
  e2e::Cable cable_;
  int a_ = -1, b_ = -1;
};

// The block cycle of a fetch between two programs that do nothing else:
// the size byte, the 257-byte frame, the acknowledgement and its echo, over
// the same cable, for |blocks| blocks.
bool CableBaseline(const BenchCase& c, int blocks, double* seconds, std::string* error);
// The mean time of one turn over a bare pty pair.
bool PtyTurnSeconds(int round_trips, double* seconds, std::string* error);

}  // namespace bench
