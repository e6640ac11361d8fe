#include "serial/link_settings.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console.h"
#include "platform/log_sink.h"
#include "platform/platform.h"

LinkSettingsData LinkSettings;

void Log(const char* format, ...) {
  if (LinkSettings.verbose == 0 && Platform.log == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The log file keeps every line, verbose or not.
  if (Platform.log != nullptr) Platform.log->Append(line);
  if (LinkSettings.verbose == 0) return;
  if (Platform.console != nullptr) {
    Platform.console->WriteText(line);
    Platform.console->Flush();
  } else {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}
