// Glimbrel's entry: options, devices, the Linux services, then the run.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "console/main_loop.h"
#include "console/options.h"
#include "platform/clock.h"
#include "drives/host_dos_fs.h"
#include "platform/linux_serial_line.h"
#include "platform/platform.h"
#include "platform/terminal_console.h"
#include "serial/link_settings.h"

namespace {

int Fail(const std::string& error, int status) {
  std::fprintf(stderr, "glimbrel: %s\n", error.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  switch (ParseOptions(argc, argv, &options, &error)) {
    case OptionsAction::kHelp:
      std::fputs(HelpText(), stdout);
      return 0;
    case OptionsAction::kVersion:
      std::fputs(VersionText(), stdout);
      return 0;
    case OptionsAction::kError:
      return Fail(error, 2);
    case OptionsAction::kRun:
      break;
  }
  LinkSettings.portIndex = options.portIndex;
  LinkSettings.verbose = options.verbose;

  // The drives are part of the options: a directory that cannot be served
  // is told before the device is touched.
  HostDosFileSystem files;
  if (options.drives.empty()) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      return Fail("cannot serve the current directory as C: (try --drive=C:DIR)", 1);
    if (!files.AddDrive('C', cwd, &error)) return Fail("drive C: " + error, 1);
  } else {
    for (const DriveOption& drive : options.drives)
      if (!files.AddDrive(drive.letter, drive.host_dir, &error,
                          drive.read_only ? HostDosFileSystem::Access::kReadOnly
                                          : HostDosFileSystem::Access::kReadWrite))
        return Fail(std::string(drive.read_only ? "option '--drive-ro=" : "option '--drive=") +
                        drive.letter + ":" + drive.host_dir + "': " + error,
                    2);
  }

  // Then the device: a port that cannot be had is told before the screen
  // is touched.
  bool com1 = LinkSettings.portIndex == 0;
  std::unique_ptr<LinuxSerialLine> line = LinuxSerialLine::Open(
      com1 ? options.com1_device : options.com2_device, com1 ? "COM1" : "COM2", &error);
  if (line == nullptr) return Fail(error, 1);

  TerminalConsole console(STDOUT_FILENO);
  Platform.line = line.get();
  Platform.clock = &SystemClock();
  Platform.console = &console;
  Platform.files = &files;
  line->notice = [](const char* text) { Log("%s", text); };

  if (line->low_latency())
    Log("main(): Low-Latency Mode On\n");
  else
    Log("main(): Low-Latency Mode Not Available, Going On Without\n");

  return RunGlimbrel(StandardMainLoopSteps());
}
