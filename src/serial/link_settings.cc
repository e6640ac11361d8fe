#include "serial/link_settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/log_sink.h"
#include "platform/platform.h"

LinkSettingsData LinkSettings;

void MakeLogTextSafe(char* text) {
  // Only the line ends that close the text are the program's own; every
  // other control byte came with a name or text from the far end.
  size_t end = std::strlen(text);
  while (end > 0 && text[end - 1] == '\n') --end;
  for (size_t i = 0; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) text[i] = '?';
  }
}

void Log(const char* format, ...) {
  if (LinkSettings.verbose == 0 && Platform.log == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The screen and the file show the same bytes.
  MakeLogTextSafe(line);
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

void OperatorNote(const char* format, ...) {
  if (Platform.log == nullptr && !Platform.notes_on_stderr) return;
  char line[1024];
  std::strcpy(line, "glimbrel: ");
  const size_t prefix = std::strlen(line);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + prefix, sizeof line - prefix, format, args);
  va_end(args);
  MakeLogTextSafe(line);
  if (Platform.log != nullptr) Platform.log->AppendLine(line);
  if (Platform.notes_on_stderr) {
    std::fputs(line, stderr);
    std::fputc('\n', stderr);
  }
}
