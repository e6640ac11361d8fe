// The command loop with every handler against arbitrary bytes from the
// workstation, over drives C: and D: in a scratch tree, with a host call
// made to fail where the header asks. The link is taken as set up (the
// set-up has a target of its own), so that the fuzzer starts at commands.
//
// Header: mode bits (verbose; a terminal, so that the idle display runs),
// access method and speed, timeout, retries, and three bytes for a failing
// host call (which call, from which one on, which error). The chunks follow.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "console/main_loop.h"
#include "fuzz/fuzz_harness.h"
#include "serial/access_methods.h"
#include "serial/link_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HeaderReader header(data, size);
  const uint8_t mode = header.Next();
  const uint8_t speed = header.Next();
  const uint8_t timeout = header.Next();
  const uint8_t retries = header.Next();
  const uint8_t fault_call = header.Next();
  const uint8_t fault_nth = header.Next();
  const uint8_t fault_error = header.Next();

  FuzzRun run(header.rest(), header.rest_size());
  LinkSettings.verbose = (mode & 1) != 0 ? 1 : 0;
  run.console().terminal = (mode & 2) != 0;
  LinkSettings.accessMode = (mode & 4) != 0 ? 1 : 0;
  LinkSettings.speedIndex = speed % MethodSpeedCount(MethodFor(LinkSettings.accessMode));
  LinkSettings.timeoutSeconds = 1 + timeout % 99;
  LinkSettings.retries = retries % 100;
  // One call in eight kinds fails from its nth use on: a full disk, a
  // refused open, a device error, a file gone under the walk.
  static constexpr int kErrors[] = {ENOSPC, EACCES, EIO, ENOENT, EROFS, EMFILE};
  if (fault_call < static_cast<uint8_t>(HostCall::kCount)) {
    run.faults().FailCall(static_cast<HostCall>(fault_call),
                          kErrors[fault_error % (sizeof kErrors / sizeof kErrors[0])],
                          1 + fault_nth % 32, (fault_error & 0x80) != 0 ? 1 : -1);
  }

  // The run ends with the quit command that the line plays once the input
  // is used up.
  const MainLoopSteps steps = StandardMainLoopSteps();
  while (RunOneCommand(steps)) {
  }
  return 0;
}
