// The emulated Amiga of the end-to-end tests: FS-UAE from Debian with its
// free built-in ROM, headless, no sound, the fast CPU settings, booting a
// per-test host directory as its hard disk (DH0:, also SYS:) and with its
// serial port on end A of a glimbrel-cable; end B is the PC's.
//
//   AmigaBench bench;
//   bench.Install("C/GWS", AmigaProgram("GWS"));
//   bench.WriteFile("S/Startup-Sequence", "GWS >SYS:out.txt DIR\nEcho >SYS:done \"\"\n");
//   ASSERT_TRUE(bench.StartCable({"--max-clean=38400"}, &error)) << error;
//   ... start Glimbrel on bench.cable().b() ...
//   ASSERT_TRUE(bench.StartEmulator(&error)) << error;
//   ASSERT_TRUE(bench.WaitForFile("done", 120000)) << bench.EmulatorLog();
//
// Devs/serial.device (the bench's own, the ROM has none) is installed at
// construction. The ROM writes its boot log (about 11 KB) on the serial port
// at 115200 baud before anything on the disk runs. The emulation runs several
// times faster than real time: never assert a rate from the Amiga's clock.
// Files the Amiga writes get a NAME.uaem sidecar: compare files, not
// listings. Everything started is ended when the object goes, pass or fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace e2e {

// Why the emulator tests cannot run here (no fs-uae, or the Amiga programs
// were not built), or empty when they can. Tests skip with it.
std::string AmigaBenchMissing();

// A program built for the Amiga: build/amiga/|name| ("GWS", "bench/SerialBench").
std::string AmigaProgram(const std::string& name);

class AmigaBench {
 public:
  AmigaBench();
  ~AmigaBench();
  AmigaBench(const AmigaBench&) = delete;
  AmigaBench& operator=(const AmigaBench&) = delete;

  // The host directory the Amiga boots as DH0:, and a path in it.
  const std::string& disk() const { return disk_; }
  std::string DiskPath(const std::string& relative) const { return disk_ + "/" + relative; }
  // Writes |contents| as |relative| on the disk (directories made as needed).
  bool WriteFile(const std::string& relative, const std::string& contents);
  // Copies the host file |source| to |relative| on the disk.
  bool Install(const std::string& relative, const std::string& source);

  // The floppy image in DF0: (none unless set), for the next StartEmulator.
  void InsertFloppy(const std::string& adf) { floppy_ = adf; }

  // Starts glimbrel-cable with |options|. End A is the Amiga's.
  bool StartCable(const std::vector<std::string>& options, std::string* error);
  Cable& cable() { return cable_; }

  // Writes the emulator's configuration and starts it on end A (the cable
  // must be started first). False with |error| set when it cannot start.
  bool StartEmulator(std::string* error);
  Process* emulator() { return emulator_.get(); }
  // Waits up to |timeout_ms| for |relative| to appear on the disk while the
  // emulator runs; false at once when the emulator has ended.
  bool WaitForFile(const std::string& relative, int64_t timeout_ms);
  // Ends the emulator (SIGTERM, then SIGKILL after |timeout_ms|). True when
  // it ended on SIGTERM.
  bool StopEmulator(int64_t timeout_ms = 10000);
  // What the emulator printed and its log file, for a failure message.
  std::string EmulatorLog() const;

 private:
  ScopedTempDir dir_{"glimbrel-amiga"};
  std::string disk_;
  std::string floppy_;
  Cable cable_;
  std::unique_ptr<Process> emulator_;
};

}  // namespace e2e
