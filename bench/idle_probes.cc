#include "bench/idle_probes.h"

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

#include "bench/baselines.h"
#include "bench/bench_case.h"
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

// Glimbrel's CPU share over |seconds| while it waits for a command.
bool IdleShare(bool verbose, int seconds, double* share, std::string* error) {
  e2e::Link session;
  if (!StartSession(session, {115200, 0}, verbose, error)) return false;
  // Let the set-up's last steps and the screen settle first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = ScheduledCpuSeconds(session.glimbrel().pid());
  const double t0 = NowSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  *share = (ScheduledCpuSeconds(session.glimbrel().pid()) - cpu0) / (NowSeconds() - t0);
  return true;
}

// The times from an 'L' sent to its answer read, in milliseconds, sorted.
bool ProbeTimes(bool verbose, int probes, std::vector<double>* times, std::string* error) {
  e2e::Link session;
  if (!StartSession(session, {115200, 0}, verbose, error)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Workstation& ws = session.ws();
  DrainFor(ws, 100000);
  uint64_t state = 12345;
  for (int i = 0; i < probes; ++i) {
    // At a different moment of the display's 45 ms step each time.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + (state >> 33) % 60000));
    const double t0 = NowSeconds();
    WriteByte(ws, 'L');
    uint8_t answer = 0;
    if (!ReadByteWithin(ws, &answer, 2'000'000) || answer != '!') {
      *error = "probe " + std::to_string(i + 1) + " was not answered";
      return false;
    }
    times->push_back((NowSeconds() - t0) * 1000.0);
  }
  std::sort(times->begin(), times->end());
  return true;
}

// The value below which |percent| of the sorted |times| lie.
double Percentile(const std::vector<double>& times, int percent) {
  size_t at = times.size() * static_cast<size_t>(percent) / 100;
  if (at >= times.size()) at = times.size() - 1;
  return times[at];
}

// The same probes answered by a program that does nothing else, over the
// same cable: the part of a probe's time that is the cable's and the
// machine's, not Glimbrel's.
bool ProbeBaseline(int probes, std::vector<double>* times, std::string* error) {
  RawCable cable;
  if (!cable.Start({}, 115200, error)) return false;
  std::thread responder([a = cable.a(), probes] {
    uint8_t byte = 0;
    const uint8_t answer = '!';
    for (int i = 0; i < probes; ++i)
      if (!ReadExactly(a, &byte, 1) || !WriteAll(a, &answer, 1)) return;
  });
  bool ok = true;
  uint64_t state = 12345;
  for (int i = 0; i < probes && ok; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + (state >> 33) % 60000));
    const uint8_t probe = 'L';
    uint8_t answer = 0;
    const double t0 = NowSeconds();
    ok = WriteAll(cable.b(), &probe, 1) && ReadExactly(cable.b(), &answer, 1);
    times->push_back((NowSeconds() - t0) * 1000.0);
  }
  if (!ok) {
    *error = "the cable stopped carrying bytes";
    cable.Stop();
  }
  responder.join();
  std::sort(times->begin(), times->end());
  return ok;
}

}  // namespace bench
