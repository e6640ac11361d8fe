// Debian's ser2net exporting one serial device (here a cable end) on a
// loopback port that the system picks when ser2net starts, so that no two
// runs can meet. Its configuration is written into a temporary directory;
// ser2net is killed when the object goes, pass or fail.
#pragma once

#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace e2e {

// Where ser2net is, or empty when it is not installed.
std::string Ser2netProgram();

class SerialServer {
 public:
  enum class Kind { kRaw, kRfc2217 };

  // The YAML that exports |device| at |baud| (its speed until a client sets
  // another) on 127.0.0.1:|port| (0: any free port).
  static std::string Config(Kind kind, const std::string& device, int baud, int port);

  // Starts ser2net and waits until it listens. False with |error| set.
  bool Start(Kind kind, const std::string& device, int baud, std::string* error);
  // The port it listens on.
  int port() const { return port_; }
  // "tcp:127.0.0.1:PORT" or "rfc2217:127.0.0.1:PORT".
  std::string Line() const;
  Process* process() { return process_.get(); }

 private:
  ScopedTempDir dir_;
  Kind kind_ = Kind::kRaw;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A loopback port held bound without listening while the object lives: a
// connection to it is refused, and no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace e2e
