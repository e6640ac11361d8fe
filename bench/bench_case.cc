#include "bench/bench_case.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drives/host_dos_fs.h"
#include "platform/clock.h"
#include "platform/linux/linux_serial_line.h"
#include "testing/file_bytes.h"
#include "testing/process_figures.h"
#include "testing/scoped_temp_dir.h"
#include "tests/support/harness.h"
#include "tests/support/link_fixture.h"
#include "workstation/local_files.h"
#include "workstation/peer.h"
#include "workstation/remote_commands.h"

namespace bench {

using e2e::Cable;
using e2e::Process;
using e2e::SpawnOptions;

int SpeedIndexOf(uint32_t baud) {
  static constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800,
                                        9600, 19200, 38400, 57600, 115200};
  for (int i = 0; i < 10; ++i)
    if (kBauds[i] == baud) return i;
  return -1;
}

double CeilingSeconds(size_t size, uint32_t baud, int64_t latency_us) {
  const double cps = baud / 10.0;
  const double per_turn = 4.0 * static_cast<double>(latency_us) / 1e6;
  const size_t full = size / 255;
  const size_t rest = size % 255;
  double seconds = static_cast<double>(full) * (260.0 / cps + per_turn);
  if (rest != 0) seconds += static_cast<double>(rest + 5) / cps + per_turn;
  return seconds;
}

bool StartSession(e2e::Link& session, const BenchCase& c, bool verbose, std::string* error,
                  const std::string& program, bool through_ser2net) {
  e2e::LinkOptions options;
  options.program = program;
  options.through_ser2net = through_ser2net;
  if (c.latency_us > 0) options.cable_args.push_back("--latency-us=" + std::to_string(c.latency_us));
  options.verbose = verbose;
  options.settings.method = 'H';
  options.settings.speed_index = SpeedIndexOf(c.baud);
  options.settings.timeout_seconds = 3;
  options.settings.retries = 3;
  if (!session.Start(options, error)) return false;
  const WsResult r = session.Connect();
  if (!r.ok()) {
    *error = "set-up failed: " + r.message;
    return false;
  }
  if (session.ws().baud != c.baud) {
    *error = "the negotiation settled at " + std::to_string(session.ws().baud) + " baud, not " +
             std::to_string(c.baud);
    return false;
  }
  return true;
}

}  // namespace bench
