#include "bench/baselines.h"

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

// ---------------------------------------------------------------- baseline

// An end of the cable opened raw at |baud|, for the baseline; -1 on failure.
int OpenRawEnd(const std::string& path, uint32_t baud) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios modes;
  if (tcgetattr(fd, &modes) != 0) {
    close(fd);
    return -1;
  }
  cfmakeraw(&modes);
  modes.c_cflag |= CLOCAL | CREAD;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  const speed_t speed = baud == 115200 ? B115200 : baud == 57600 ? B57600
                        : baud == 38400 ? B38400 : baud == 19200 ? B19200 : B9600;
  cfsetispeed(&modes, speed);
  cfsetospeed(&modes, speed);
  if (tcsetattr(fd, TCSANOW, &modes) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly |n| bytes; false on an error, end of file, or ten seconds
// without a byte (a clean cable loses nothing, so that is a broken one).
bool ReadExactly(int fd, uint8_t* data, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd readable = {fd, POLLIN, 0};
    const int ready = poll(&readable, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = read(fd, data + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  size_t put = 0;
  while (put < n) {
    const ssize_t w = write(fd, data + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// The block cycle of a fetch between two programs that do nothing else:
// the size byte, the 257-byte frame, the acknowledgement and its echo, over
// the same cable. What it reaches is the best that any pair of programs can
// reach over this cable on this machine.
bool CableBaseline(const BenchCase& c, int blocks, double* seconds, std::string* error) {
  std::vector<std::string> args;
  if (c.latency_us > 0) args.push_back("--latency-us=" + std::to_string(c.latency_us));
  RawCable cable;
  if (!cable.Start(args, c.baud, error)) return false;
  std::thread responder([a = cable.a(), blocks] {
    uint8_t frame[257];
    for (int i = 0; i < 257; ++i) frame[i] = static_cast<uint8_t>(i);
    uint8_t byte = 0;
    for (int i = 0; i < blocks; ++i) {
      if (!ReadExactly(a, &byte, 1) || !WriteAll(a, frame, sizeof frame) ||
          !ReadExactly(a, &byte, 1) || !WriteAll(a, &byte, 1))
        return;
    }
  });
  bool ok = true;
  const double t0 = NowSeconds();
  uint8_t frame[257];
  const uint8_t size = 255, yes = 'Y';
  for (int i = 0; i < blocks && ok; ++i) {
    uint8_t echo = 0;
    ok = WriteAll(cable.b(), &size, 1) && ReadExactly(cable.b(), frame, sizeof frame) &&
         WriteAll(cable.b(), &yes, 1) && ReadExactly(cable.b(), &echo, 1);
  }
  *seconds = NowSeconds() - t0;
  if (!ok) {
    // Unblock the responder: its end goes away.
    *error = "the baseline exchange broke off";
    cable.Stop();
  }
  responder.join();
  return ok;
}

// The mean time of one turn (a byte written, read at the far end) over a
// bare pty pair, two threads bouncing a byte with nothing in between. Every
// turn of a real exchange costs at least this on top of the line time, so
// the ceiling plus four such turns a block is the best that any pair of
// programs can reach over ptys on this machine, with a perfect cable.
bool PtyTurnSeconds(int round_trips, double* seconds, std::string* error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  int slave = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
      ptsname_r(master, name, sizeof name) == 0)
    slave = OpenRawEnd(name, 115200);
  if (slave < 0) {
    *error = std::string("cannot open a pty pair: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  std::thread echo([slave, round_trips] {
    uint8_t byte = 0;
    for (int i = 0; i < round_trips; ++i)
      if (!ReadExactly(slave, &byte, 1) || !WriteAll(slave, &byte, 1)) return;
  });
  bool ok = true;
  const double t0 = NowSeconds();
  for (int i = 0; i < round_trips && ok; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    ok = WriteAll(master, &byte, 1) && ReadExactly(master, &byte, 1);
  }
  *seconds = (NowSeconds() - t0) / (2.0 * round_trips);
  if (!ok) {
    *error = "the pty pair stopped carrying bytes";
    close(master);  // ends the echo's wait
    master = -1;
  }
  echo.join();
  close(slave);
  if (master >= 0) close(master);
  return ok;
}

}  // namespace bench
