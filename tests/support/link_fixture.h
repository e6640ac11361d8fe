// A whole link for end-to-end tests: build/glimbrel-cable, build/glimbrel
// serving a temporary drive on end A, and the workstation peer on end B, set
// up and connected. Also the figures of Glimbrel's process (memory, open
// descriptors) that long runs watch.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/linux_serial_line.h"
#include "tests/support/harness.h"
#include "tests/support/serial_server.h"
#include "workstation/peer.h"

namespace e2e {

struct LinkOptions {
  std::vector<std::string> cable_args;  // e.g. "--noise=0.001"
  PeerSettings settings;                // the workstation's parameters
  bool verbose = true;                  // glimbrel -v
  size_t output_limit = 0;              // see SpawnOptions
  std::vector<std::string> glimbrel_args;  // more options, e.g. "--drive=D:..."
  uint64_t file_size_limit = 0;            // see SpawnOptions
  // Glimbrel's console on a terminal, as for a person; otherwise on pipes,
  // where the log comes as plain lines.
  bool on_pty = true;
  std::vector<std::string> env;            // for glimbrel: "NAME=VALUE"
  std::string program;                     // empty: the glimbrel just built
  // Glimbrel reaches end A through ser2net's RFC 2217 export of it (at
  // 127.0.0.1), not directly: false with an error when ser2net is missing.
  bool through_ser2net = false;
};

class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the cable and Glimbrel and opens the workstation's end. False
  // with |error| set on failure.
  bool Start(const LinkOptions& options, std::string* error);
  // The parameter exchange and the negotiation, from the workstation.
  WsResult Connect();

  Cable& cable() { return cable_; }
  Process& glimbrel() { return *glimbrel_; }
  Workstation& ws() { return ws_; }
  // Glimbrel's drive C: and a folder of the workstation's own.
  const std::string& drive() const { return drive_; }
  const std::string& local() const { return local_; }
  ScopedTempDir& dir() { return dir_; }

  // Stores |contents| as |name| in Glimbrel's current directory.
  WsResult Store(const std::string& name, const std::string& contents, bool text = false);
  // Fetches the file |name| into |contents|.
  WsResult Fetch(const std::string& name, std::string* contents);

  // The workstation's end closed and opened again (after the cable hung it
  // up, say); the speed it had is set again.
  bool ReopenWorkstationEnd(std::string* error);

 private:
  Cable cable_;
  SerialServer server_;  // with through_ser2net
  ScopedTempDir dir_;
  std::string drive_, local_;
  std::unique_ptr<Process> glimbrel_;
  std::unique_ptr<LinuxSerialLine> line_;
  Workstation ws_;
  uint64_t files_made_ = 0;
};

// Resident memory of |pid| in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid);
// Open descriptors of |pid|, or -1.
int OpenDescriptors(pid_t pid);
// The targets of those descriptors (for messages when they grow).
std::vector<std::string> DescriptorTargets(pid_t pid);
// A file of |size| bytes whose contents depend on |seed|.
std::string RandomBytes(size_t size, uint64_t seed);

}  // namespace e2e
